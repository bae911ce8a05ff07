#!/usr/bin/python3
"""Generates the Forgejo operation and record tables from Forgejo's API description.

usage: generate.py [--check] API_DESCRIPTION.json OVERRIDES.json OUTPUT_FOLDER

Writes operations.hpp/.cpp and records.hpp/.cpp into OUTPUT_FOLDER. The output depends only on the
two inputs (everything is sorted), so a regeneration can be compared byte for byte: with --check
nothing is written, and the exit status is 1 when a file in OUTPUT_FOLDER differs, 77 (skipped) when
the API description is absent.
"""

import json
import os
import re
import sys

SKIPPED = 77

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CXX_KEYWORDS = {"delete", "new", "default", "private", "public", "template", "this", "class", "namespace"}
KINDS = {"text", "integer", "number", "boolean", "date_time", "url", "lenient_url", "any"}
ERROR_KINDS = {
    "api error": "api_error",
    "access denied": "access_denied",
    "not found": "not_found",
    "repo archived": "repo_archived",
    "unauthorized": "unauthorized",
    "validation failed": "validation_failed",
}
BINARY_TYPES = {"application/octet-stream", "application/zip", "application/gzip"}


class Failure(Exception):
    pass


def camel(text):
    return "".join(part[:1].upper() + part[1:] for part in re.split(r"[^A-Za-z0-9]+", text) if part)


def cxx_string(text):
    return json.dumps(text, ensure_ascii=True)


class Model:
    """Types are tuples: ("text",), ("enum", words), ("record", name), ("list", t), ("map", t), ..."""

    def __init__(self, api, overrides):
        self.api = api
        self.definitions = api["definitions"]
        self.overrides = overrides
        self.enumerations = overrides.get("enumerations", {})
        self.records = {}  # name -> list of (field, type)
        self.pending = []
        for name in sorted(self.definitions):
            if self.is_record_definition(self.definitions[name]):
                self.define_record(name, self.definitions[name])
        self.apply_field_overrides()

    @staticmethod
    def is_record_definition(schema):
        return schema.get("type") == "object" and "properties" in schema

    def define_record(self, name, schema):
        if not IDENT.match(name):
            raise Failure(f"record name {name!r} is not an identifier")
        if name in self.records:
            raise Failure(f"record {name} defined twice")
        self.records[name] = []  # reserve first: records refer to themselves
        fields = []
        for field in sorted(schema.get("properties", {})):
            fields.append((field, self.type_of(schema["properties"][field], name + camel(field))))
        self.records[name] = fields

    def type_of(self, schema, anonymous_name):
        if "$ref" in schema:
            return self.ref_type(schema["$ref"])
        kind = schema.get("type")
        if "enum" in schema and kind == "string":
            return ("enum", tuple(schema["enum"]))
        if kind == "string":
            return ("date_time",) if schema.get("format") == "date-time" else ("text",)
        if kind == "integer":
            return ("integer",)
        if kind == "number":
            return ("number",)
        if kind == "boolean":
            return ("boolean",)
        if kind == "array":
            return ("list", self.type_of(schema.get("items", {}), anonymous_name + "Item"))
        if kind == "object":
            if "properties" in schema:
                name = schema.get("title") or anonymous_name
                name = camel(name) if not IDENT.match(name) else name
                if name not in self.records:
                    self.define_record(name, schema)
                return ("record", name)
            if "additionalProperties" in schema and schema["additionalProperties"] not in ({}, True):
                return ("map", self.type_of(schema["additionalProperties"], anonymous_name + "Value"))
            if "additionalProperties" in schema:
                return ("map", ("any",))
            return ("any",)
        if kind == "file":
            return ("bytes",)
        return ("any",)

    def ref_type(self, ref):
        name = ref.split("/")[-1]
        if name not in self.definitions:
            raise Failure(f"unknown reference {ref}")
        schema = self.definitions[name]
        if self.is_record_definition(schema):
            return ("record", name)
        return self.type_of(schema, name)

    def apply_field_overrides(self):
        for record, fields in sorted(self.overrides.get("fields", {}).items()):
            if record not in self.records:
                raise Failure(f"override names unknown record {record}")
            declared = dict(self.records[record])
            for field, kind in sorted(fields.items()):
                if field not in declared:
                    raise Failure(f"override names unknown field {record}.{field}")
                declared[field] = self.override_type(kind, declared[field], f"{record}.{field}")
            self.records[record] = sorted(declared.items())

    def override_type(self, kind, old, where):
        if isinstance(kind, dict) and "list" in kind:
            if old[0] != "list":
                raise Failure(f"override of {where}: not a list")
            return ("list", self.override_type(kind["list"], old[1], where))
        if kind in KINDS:
            if kind in ("url", "lenient_url", "date_time") and old[0] not in ("text", "date_time", "url"):
                raise Failure(f"override of {where}: {kind} over {old[0]}")
            return (kind,)
        if kind in self.enumerations:
            if old[0] not in ("text", "enum"):
                raise Failure(f"override of {where}: enumeration over {old[0]}")
            return ("enum", tuple(self.enumerations[kind]))
        raise Failure(f"override of {where}: unknown kind {kind!r}")


def error_kind(api, overrides, ref_or_inline):
    """(kind, record) of one documented error status."""
    schema = ref_or_inline.get("schema")
    if "$ref" in ref_or_inline:
        response = api["responses"][ref_or_inline["$ref"].split("/")[-1]]
        schema = response.get("schema")
    if not schema:
        return ("status_only", None)
    record = schema.get("$ref", "").split("/")[-1]
    words = overrides["error_records"].get(record)
    if words is None:
        raise Failure(f"no error kind for error record {record!r}")
    return (ERROR_KINDS[words], record)


def resolve_response(api, response):
    if "$ref" in response:
        return api["responses"][response["$ref"].split("/")[-1]]
    return response


def integer_headers(api, response):
    """The documented integer headers of a success answer, which the client reads when they are sent."""
    headers = resolve_response(api, response).get("headers", {})
    return sorted(name for name, header in headers.items() if header.get("type") == "integer")


def success_result(model, response, produces):
    response = resolve_response(model.api, response)
    schema = response.get("schema")
    if not schema:
        if produces and set(produces) <= BINARY_TYPES:
            return ("bytes", None)
        return ("none", None)
    t = model.type_of(schema, "Result")
    if t == ("bytes",):
        return ("bytes", None)
    if t == ("text",):
        return ("text", None)
    return ("json", t)


def operations(model):
    api = model.api
    result = []
    for path in sorted(api["paths"]):
        for method, op in sorted(api["paths"][path].items()):
            if not isinstance(op, dict) or "operationId" not in op:
                continue
            op_id = op["operationId"]
            if not IDENT.match(op_id) or op_id in CXX_KEYWORDS:
                raise Failure(f"operation id {op_id!r} is not an identifier")
            params = op.get("parameters", [])
            declared_path = {p["name"] for p in params if p.get("in") == "path"}
            in_template = re.findall(r"\{([^}]+)\}", path)
            if set(in_template) != declared_path:
                raise Failure(f"{op_id}: path parameters differ from the template")
            query = [p["name"] for p in params if p.get("in") == "query"]
            body = None
            for p in params:
                if p.get("in") == "body":
                    t = model.type_of(p["schema"], op_id + "Body")
                    if t[0] == "record":
                        body = t[1]
            produces = op.get("produces", api.get("produces"))
            success, errors = [], []
            for status in sorted(op.get("responses", {}), key=int):
                response = op["responses"][status]
                code = int(status)
                if 200 <= code < 300:
                    success.append((code, success_result(model, response, produces), integer_headers(api, response)))
                else:
                    errors.append((code,) + error_kind(api, model.overrides, response))
            result.append({
                "id": op_id, "method": method.upper(), "path": path, "path_params": in_template,
                "query": query, "body": body, "success": success, "errors": errors,
            })
    result.sort(key=lambda o: o["id"])
    ids = [o["id"] for o in result]
    if len(ids) != len(set(ids)):
        raise Failure("operation ids repeat")
    return result


class TypePool:
    """Named constant Type objects for list and map elements, shared within one source file."""

    def __init__(self):
        self.names = {}
        self.lines = []

    def initializer(self, t, ns):
        kind = t[0]
        if kind == "enum":
            return "{Kind::enumeration, nullptr, nullptr, %s}" % self.words(t[1])
        if kind == "record":
            return "{Kind::record, &%s%s}" % (ns, t[1])
        if kind in ("list", "map"):
            return "{Kind::%s, nullptr, &%s}" % (kind, self.element(t[1], ns))
        return "{Kind::%s}" % kind

    def element(self, t, ns):
        if t not in self.names:
            init = self.initializer(t, ns)  # may add inner elements first
            name = "type_%d" % len(self.names)
            self.names[t] = name
            self.lines.append("constinit const Type %s = %s;" % (name, init))
        return self.names[t]

    def words(self, words):
        key = ("words",) + tuple(words)
        if key not in self.names:
            name = "words_%d" % len(self.names)
            self.names[key] = name
            self.lines.append("constexpr std::string_view %s[] = {%s};" % (name, ", ".join(map(cxx_string, words))))
        return self.names[key]


HEADER_NOTE = "// Generated by forgejo/gen/generate.py from Forgejo's API description and forgejo/gen/overrides.json.\n" \
              "// Do not edit: change the generator or the overrides and run the forgejo_regenerate target.\n"


def emit_records(model):
    names = sorted(model.records)
    header = [HEADER_NOTE, "#pragma once\n\n#include \"forgejo/schema.hpp\"\n\nnamespace forgejo::rec {\n\n"]
    header += ["extern const Record %s;\n" % n for n in names]
    header.append("\n}  // namespace forgejo::rec\n")

    pool = TypePool()
    bodies = []
    for n in names:
        fields = model.records[n]
        if fields:
            rows = ["    {%s, %s},\n" % (cxx_string(f), pool.initializer(t, "")) for f, t in fields]
            bodies.append("constinit const Field fields_%s[] = {\n%s};\n" % (n, "".join(rows)))
    source = [HEADER_NOTE, "#include \"forgejo/generated/records.hpp\"\n\nnamespace forgejo::rec {\nnamespace {\n\n"]
    source += [line + "\n" for line in pool.lines]
    source.append("\n")
    source += bodies
    source.append("\n}  // namespace\n\n")
    for n in names:
        fields = "fields_%s" % n if model.records[n] else "{}"
        source.append("constinit const Record %s = {%s, %s};\n" % (n, cxx_string(n), fields))
    source.append("\n}  // namespace forgejo::rec\n")
    return "".join(header), "".join(source)


def emit_operations(model, ops):
    header = [HEADER_NOTE, "#pragma once\n\n#include \"forgejo/schema.hpp\"\n\nnamespace forgejo::op {\n\n"]
    header += ["extern const Operation %s;\n" % o["id"] for o in ops]
    header.append("\n}  // namespace forgejo::op\n")

    pool = TypePool()
    tables = []
    definitions = []
    for o in ops:
        i = o["id"]
        parts = {}
        if o["path_params"]:
            tables.append("constexpr std::string_view path_%s[] = {%s};\n" % (i, ", ".join(map(cxx_string, o["path_params"]))))
            parts["path"] = "path_" + i
        if o["query"]:
            tables.append("constexpr std::string_view query_%s[] = {%s};\n" % (i, ", ".join(map(cxx_string, o["query"]))))
            parts["query"] = "query_" + i
        if o["success"]:
            rows = []
            for code, (kind, t), headers in o["success"]:
                typed = ", %s" % pool.initializer(t, "rec::") if t else ""
                read = ""
                if headers:
                    name = "headers_%s_%d" % (i, code)
                    tables.append("constexpr std::string_view %s[] = {%s};\n" % (name, ", ".join(map(cxx_string, headers))))
                    read = ", " + name
                rows.append("{%d, {ResultKind::%s%s}%s}" % (code, kind, typed, read))
            tables.append("constinit const Success success_%s[] = {%s};\n" % (i, ", ".join(rows)))
            parts["success"] = "success_" + i
        if o["errors"]:
            rows = []
            for code, kind, record in o["errors"]:
                rows.append("{%d, ErrorKind::%s, %s}" % (code, kind, "&rec::" + record if record else "nullptr"))
            tables.append("constinit const ErrorStatus errors_%s[] = {%s};\n" % (i, ", ".join(rows)))
            parts["errors"] = "errors_" + i
        body = "&rec::" + o["body"] if o["body"] else "nullptr"
        definitions.append("constinit const Operation %s = {%s, %s, %s, %s, %s, %s, %s, %s};\n" % (
            i, cxx_string(i), cxx_string(o["method"]), cxx_string(o["path"]), parts.get("path", "{}"),
            parts.get("query", "{}"), body, parts.get("success", "{}"), parts.get("errors", "{}")))
    source = [HEADER_NOTE, "#include \"forgejo/generated/operations.hpp\"\n#include \"forgejo/generated/records.hpp\"\n\n"
              "namespace forgejo::op {\nnamespace {\n\n"]
    source += [line + "\n" for line in pool.lines]
    source.append("\n")
    source += tables
    source.append("\n}  // namespace\n\n")
    source += definitions
    source.append("\n}  // namespace forgejo::op\n")
    return "".join(header), "".join(source)


def main(argv):
    check = len(argv) > 1 and argv[1] == "--check"
    if check:
        argv = argv[:1] + argv[2:]
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if check and not os.path.exists(argv[1]):
        print(f"generate.py: {argv[1]} is absent; nothing to compare", file=sys.stderr)
        return SKIPPED
    with open(argv[1], encoding="utf-8") as f:
        api = json.load(f)
    with open(argv[2], encoding="utf-8") as f:
        overrides = json.load(f)
    try:
        model = Model(api, overrides)
        ops = operations(model)
    except Failure as failure:
        print(f"generate.py: {failure}", file=sys.stderr)
        return 1
    out = argv[3].rstrip("/")
    files = {}
    files["records.hpp"], files["records.cpp"] = emit_records(model)
    files["operations.hpp"], files["operations.cpp"] = emit_operations(model, ops)
    stale = []
    for name, text in sorted(files.items()):
        path = f"{out}/{name}"
        if check:
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    same = f.read() == text
            except OSError:
                same = False
            if not same:
                stale.append(path)
            continue
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    for path in stale:
        print(f"generate.py: {path} differs from a fresh generation; build forgejo_regenerate", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/texts/cli.hpp"
#include "support/url/url.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;
namespace txt = texts::cli;

[[noreturn]] void finish(std::ostream& stream, const std::string& text, int status) {
    stream << text;
    stream.flush();
    std::exit(status);
}

// The arguments as given, which a usage error may quote (the program's name aside).
std::vector<std::string> given_arguments;

// What a usage error shows of the arguments it quotes: the one redaction rule, applied to each argument that may hold
// a URL's secret (a user name, a password, a query, a fragment), whole as it was given, also after an "=" of its own,
// and then to every word of the text that holds a URL. A blank or a quote within an argument does not let part of it
// through, and every other word stays as it is.
std::string without_secrets(std::string text) {
    std::vector<std::string> quoted;
    for (const std::string& arg : given_arguments) {
        quoted.push_back(arg);
        if (const auto eq = arg.find('='); eq != std::string::npos) quoted.push_back(arg.substr(eq + 1));
    }
    // The longest first: an argument that holds another is replaced whole.
    std::ranges::stable_sort(quoted, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& arg : quoted) {
        if (arg.find_first_of("@?#") == std::string::npos && arg.find("://") == std::string::npos) continue;
        const std::string shown = url::redacted(arg);
        if (shown == arg) continue;
        for (auto at = text.find(arg); at != std::string::npos; at = text.find(arg, at + shown.size()))
            text.replace(at, arg.size(), shown);
    }
    return url::redacted_within(text);
}

[[noreturn]] void usage_error(const std::string& message) {
    finish(std::cerr, "error: " + without_secrets(message) + "\n\n" + std::string(txt::more_information) + "\n", 2);
}

// Flags take no value: "--allow-edit=false" must not quietly turn a grant into a refusal.
void reject_flag_values(int argc, const char* const* argv) {
    static const char* const flags[] = {"--allow-edit", "--allow-delete", "--allow-global-write", "--dry-run",
                                        "--force", "--help", "--version"};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") return;
        for (const char* flag : flags) {
            std::string_view f = flag;
            if (arg.size() > f.size() && arg.starts_with(f) && arg[f.size()] == '=')
                usage_error("unexpected value '"s + std::string(arg.substr(f.size() + 1)) + "' for '" + flag +
                            "' found; no more were expected");
        }
    }
}

// `--url` wants a value: the next argument when it does not look like an option, else what follows "=".
// "--url=" splits into "--url" and an empty value, which the update decides about.
std::vector<std::string> split_url_values(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == "--url") {
            const bool next_is_option = i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1][0] == '-';
            if (next_is_option) usage_error("a value is required for '--url <URL>' but none was supplied");
            ++i;
        } else if (args[i].starts_with("--url=")) {
            std::string value = args[i].substr(6);
            args[i] = "--url";
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(value));
            ++i;
        }
    }
    return args;
}

// The standard "help" subcommand of a command that has subcommands.
CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& names) {
    CLI::App* help = parent.add_subcommand("help", std::string(txt::help_command));
    help->add_option("subcommand", names, "The subcommand whose help to print");
    help->set_help_flag();
    return help;
}

}  // namespace

Cli parse_cli(int argc, const char* const* argv) {
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tarnwick";
    given_arguments.assign(argv + std::min(argc, 1), argv + argc);
    Cli cli;

    CLI::App app(std::string(txt::about), program);
    app.set_help_flag("-h,--help", std::string(txt::print_help));
    app.set_version_flag("-V,--version", "tarnwick " + std::string(build::long_version), std::string(txt::print_version));
    app.require_subcommand(1, 1);

    CLI::App* serve = app.add_subcommand("serve", std::string(txt::serve));
    serve->set_help_flag("-h,--help", std::string(txt::print_help));
    serve->add_flag("--allow-edit", cli.serve.allow_edit, std::string(txt::allow_edit));
    serve->add_flag("--allow-delete", cli.serve.allow_delete, std::string(txt::allow_delete));
    serve->add_flag("--allow-global-write", cli.serve.allow_global_write, std::string(txt::allow_global_write));

    CLI::App* version = app.add_subcommand("version", std::string(txt::version));
    version->set_help_flag("-h,--help", std::string(txt::print_help));
    version->require_subcommand(0, 1);
    CLI::App* show = version->add_subcommand("show", std::string(txt::version_show));
    show->set_help_flag("-h,--help", std::string(txt::print_help));
    CLI::App* check = version->add_subcommand("check", std::string(txt::version_check));
    check->set_help_flag("-h,--help", std::string(txt::print_help));
    CLI::App* update = version->add_subcommand("update", std::string(txt::version_update));
    update->set_help_flag("-h,--help", std::string(txt::print_help));
    std::string url;
    CLI::Option* url_option = update->add_option("--url", url, std::string(txt::update_url))->type_name("URL");
    update->add_flag("--dry-run", cli.version.update.dry_run, std::string(txt::update_dry_run));
    update->add_flag("--force", cli.version.update.force, std::string(txt::update_force));

    std::vector<std::string> top_help_names, version_help_names;
    CLI::App* top_help = add_help_command(app, top_help_names);
    CLI::App* version_help = add_help_command(*version, version_help_names);

    if (argc <= 1) finish(std::cerr, app.help(), 2);
    reject_flag_values(argc, argv);
    if (std::string_view first = argv[1]; !first.starts_with('-') && first != "serve" && first != "version" &&
                                           first != "help")
        usage_error("unrecognized subcommand '" + std::string(first) + "'");

    const std::vector<std::string> args = split_url_values(argc, argv);
    std::vector<const char*> arg_pointers;
    for (const std::string& arg : args) arg_pointers.push_back(arg.c_str());

    try {
        app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
    } catch (const CLI::CallForHelp&) {
        finish(std::cout, app.help(), 0);
    } catch (const CLI::CallForVersion& e) {
        finish(std::cout, std::string(e.what()) + "\n", 0);
    } catch (const CLI::ParseError& e) {
        usage_error(e.what());
    }

    // "help [subcommand...]": the help of the named command, on standard output.
    auto print_help_of = [&](CLI::App& from, const std::vector<std::string>& names) {
        CLI::App* target = &from;
        std::string prefix = from.get_parent() ? program : "";
        for (const std::string& name : names) {
            CLI::App* next = nullptr;
            try {
                next = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                usage_error("unrecognized subcommand '" + name + "'");
            }
            prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
            target = next;
        }
        // Straight to the formatter: help() would show the "help" subcommand itself, which was parsed.
        const std::string path = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
        finish(std::cout, target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal), 0);
    };
    if (top_help->parsed()) print_help_of(app, top_help_names);
    if (version_help->parsed()) print_help_of(*version, version_help_names);

    if (serve->parsed()) {
        cli.command = Cli::Command::serve;
    } else {
        cli.command = Cli::Command::version;
        if (show->parsed()) cli.version.subcommand = version::Subcommand::show;
        if (check->parsed()) cli.version.subcommand = version::Subcommand::check;
        if (update->parsed()) {
            cli.version.subcommand = version::Subcommand::update;
            if (url_option->count() > 0) cli.version.update.url = url;
        }
    }
    return cli;
}

}  // namespace tarnwick

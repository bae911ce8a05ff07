// The authenticated user's SSH and GPG keys: every key, one by id, upload and deletion; GPG key verification
// and the token its signature covers.
#include <string>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Written into the path in decimal, a negative id with its sign; Forgejo decides what it names.
struct KeyIdParams {
    // The only parameter of the get and delete calls for both SSH and GPG keys.
    std::int64_t id = 0;
    static constexpr auto fields = record("KeyIdParams", field("id", &KeyIdParams::id, "Key id."));
};

// `read_only` is optional and is sent only as given.
struct UploadSshKeyParams {
    std::string title, key;
    std::optional<bool> read_only;
    static constexpr auto fields = record("UploadSshKeyParams",
        field("title", &UploadSshKeyParams::title, "Title of the key."),
        field("key", &UploadSshKeyParams::key, "Armored SSH public key."),
        field("read_only", &UploadSshKeyParams::read_only, "`true` grants read-only access."));
};

// The signature is optional here, unlike the public key.
struct UploadGpgKeyParams {
    std::string armored_public_key;
    std::optional<std::string> armored_signature;
    static constexpr auto fields = record("UploadGpgKeyParams",
        field("armored_public_key", &UploadGpgKeyParams::armored_public_key, "Armored GPG public key."),
        field("armored_signature", &UploadGpgKeyParams::armored_signature,
              "Armored signature proving key ownership."));
};

// The key id is a string here, unlike the integer `id` used to fetch or delete a key.
struct VerifyGpgKeyParams {
    std::string key_id;
    std::optional<std::string> armored_signature;
    static constexpr auto fields = record("VerifyGpgKeyParams",
        field("key_id", &VerifyGpgKeyParams::key_id, "Key id to verify."),
        field("armored_signature", &VerifyGpgKeyParams::armored_signature,
              "Armored signature over the verification token."));
};

ToolResult list_my_ssh_keys(const ForgejoServer& s) {
    // An empty `RequestParts` because the call takes no arguments. `pages` collects every page
    // into one answer.
    return answer(pages(s.api(), forgejo::op::userCurrentListKeys, RequestParts{}));
}

ToolResult get_ssh_key(const ForgejoServer& s, const KeyIdParams& p) {
    return answer(s.api(), forgejo::op::userCurrentGetKey, p);
}

ToolResult upload_ssh_key(const ForgejoServer& s, const UploadSshKeyParams& p) {
    return answer(s.api(), forgejo::op::userCurrentPostKey, p);
}

ToolResult delete_ssh_key(const ForgejoServer& s, const KeyIdParams& p) {
    // The reply body is not used; the answer echoes only the id.
    request(s.api(), forgejo::op::userCurrentDeleteKey, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

ToolResult list_my_gpg_keys(const ForgejoServer& s) {
    // Same paging as the SSH list, over the GPG operation.
    return answer(pages(s.api(), forgejo::op::userCurrentListGPGKeys, RequestParts{}));
}

ToolResult get_gpg_key(const ForgejoServer& s, const KeyIdParams& p) {
    return answer(s.api(), forgejo::op::userCurrentGetGPGKey, p);
}

ToolResult upload_gpg_key(const ForgejoServer& s, const UploadGpgKeyParams& p) {
    return answer(s.api(), forgejo::op::userCurrentPostGPGKey, p);
}

ToolResult verify_gpg_key(const ForgejoServer& s, const VerifyGpgKeyParams& p) {
    // Sends the key id and signature as the verification request. The reply is answered as given.
    return answer(s.api(), forgejo::op::userVerifyGPGKey, p);
}

ToolResult delete_gpg_key(const ForgejoServer& s, const KeyIdParams& p) {
    request(s.api(), forgejo::op::userCurrentDeleteGPGKey, p);
    // Answered like SSH key deletion, with only the id echoed.
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

// The token is Forgejo's text as it came: neither read as JSON nor trimmed.
ToolResult get_gpg_verification_token(const ForgejoServer& s) {
    // Sent with no arguments. The reply's value is taken as the token text.
    forgejo::Reply reply = send(s.api(), forgejo::op::getVerificationToken, RequestParts{});
    Json answer = Json::object();
    // Wrapped as {"token": ...} so the tool answers with a JSON object rather than bare text.
    answer["token"] = reply.value.get<std::string>();
    return json(answer);
}

}  // namespace

// Reading tools are registered first at read tier, then the edit-tier upload and verify tools,
// then the two deletions at delete tier.
void add_keys_tools(ToolSet& tools) {
    tools.add("list_my_ssh_keys", Tier::read, "List the authenticated user's SSH keys.", list_my_ssh_keys);
    tools.add("get_ssh_key", Tier::read, "Fetch one of the authenticated user's SSH keys by id.", get_ssh_key);
    tools.add("list_my_gpg_keys", Tier::read, "List the authenticated user's GPG keys.", list_my_gpg_keys);
    tools.add("get_gpg_key", Tier::read, "Fetch one of the authenticated user's GPG keys by id.", get_gpg_key);
    tools.add("get_gpg_verification_token", Tier::read, "Fetch the GPG verification token for the authenticated user.",
              get_gpg_verification_token);
    tools.add("upload_ssh_key", Tier::edit, "Upload a new SSH key for the authenticated user. EDIT tier.",
              upload_ssh_key);
    tools.add("upload_gpg_key", Tier::edit, "Upload a new GPG key for the authenticated user. EDIT tier.",
              upload_gpg_key);
    tools.add("verify_gpg_key", Tier::edit, "Verify one of the authenticated user's GPG keys. EDIT tier.",
              verify_gpg_key);
    tools.add("delete_ssh_key", Tier::delete_, "Delete one of the authenticated user's SSH keys by id. DELETE tier.",
              delete_ssh_key);
    tools.add("delete_gpg_key", Tier::delete_, "Delete one of the authenticated user's GPG keys by id. DELETE tier.",
              delete_gpg_key);
}

}  // namespace tarnwick::server

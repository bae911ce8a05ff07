#include "kel-client/src/refresh.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kel-client/src/client_info.hpp"
#include "kel-client/src/exchange_threads.hpp"
#include "kel-client/src/kept_logins.hpp"
#include "kel-client/src/keys_format.hpp"
#include "kel-client/src/own_lock.hpp"
#include "kel-client/src/store_file.hpp"
#include "kel-client/src/store_notices.hpp"
#include "kel-client/src/url_resolve.hpp"
#include "support/core/error.hpp"
#include "support/core/json_depth.hpp"
#include "support/core/texts/credentials.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "support/log/log.hpp"
#include "support/net/cancel.hpp"
#include "support/net/client_headers.hpp"
#include "support/platform/platform.hpp"

namespace kel_client {
namespace {

namespace txt = tarnwick::texts::credentials;
namespace fc = tarnwick::texts::forgejo_client;
using tarnwick::Error;

const tarnwick::platform::AppId companion_app{"", "Morvane", "keltool"};

std::filesystem::path require(const std::optional<std::filesystem::path>& keys_file) {
    if (!keys_file) throw Error(std::string(txt::no_data_dir));
    return *keys_file;
}

std::filesystem::path lock_file_of(const std::filesystem::path& keys_file) {
    return keys_file.parent_path() / (keys_file.filename().string() + std::string(txt::lock_suffix));
}

std::string status_text(long status) {
    return std::string(fc::unexpected_status) + std::to_string(status) + " " +
           std::string(tarnwick::net::reason_phrase(status));
}

const std::string* string_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> token_of(const LoginInfo& login) {
    return std::visit([](const auto& l) { return l.token; }, login);
}

OAuthLogin* oauth_login(KeyInfo& store, const tarnwick::url::Url& url) {
    LoginInfo* login = store.get_login(url);
    return login ? std::get_if<OAuthLogin>(login) : nullptr;
}

// The token answer is small: an endpoint that has not given it whole by then is not waited for.
constexpr std::chrono::seconds token_request_limit{30};
// A refresh waits this long for another one of the same store: its token request and the file work around it.
constexpr std::chrono::seconds refresh_wait_limit = token_request_limit + std::chrono::seconds(5);

Error refresh_wait_failure() {
    return Error(std::string(txt::refresh_wait_head) + std::to_string(refresh_wait_limit.count()) +
                 std::string(txt::refresh_wait_tail));
}

// The call's own exchange outlasted its wait: the exchange goes on without it.
Error own_refresh_wait_failure() {
    return Error(std::string(txt::own_refresh_wait_head) + std::to_string(refresh_wait_limit.count()) +
                 std::string(txt::refresh_wait_tail));
}

// Refreshes of one store take turns within the process. A turn that failed fails every call received before
// it failed, however long that call waited for a thread, and every call that waited through it; a call received
// after it tries afresh. A turn whose call was cancelled before its token request decides nothing: the calls
// waiting for it take the next. Once the request is sent, the turn ends with the exchange, whatever the call does.
class RefreshTurn {
public:
    RefreshTurn(const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point deadline) {
        const tarnwick::net::Cancellation* const call = tarnwick::net::detail::current_cancellation();
        const std::stop_token stop = tarnwick::net::detail::current_stop_token();
        Turns& t = turns();
        std::unique_lock lock(t.mutex);
        store_ = &t.stores[lock_file.string()];
        for (;;) {
            tarnwick::net::detail::stop_if_cancelled();
            if (const auto& failure = store_->failure; failure && call && call->received() < failure->at)
                throw failure->error;
            if (!store_->busy) break;
            const std::uint64_t seen = store_->ended;
            if (!t.changed.wait_until(lock, stop, deadline, [&] { return store_->ended != seen; })) {
                tarnwick::net::detail::stop_if_cancelled();
                throw refresh_wait_failure();
            }
            if (const auto& failure = store_->failure; failure && failure->turn > seen) throw failure->error;
        }
        store_->busy = true;
    }
    ~RefreshTurn() {
        Turns& t = turns();
        {
            std::lock_guard lock(t.mutex);
            store_->busy = false;
            ++store_->ended;
            if (outcome_ == Outcome::succeeded) store_->failure.reset();
            if (outcome_ == Outcome::failed)
                store_->failure.emplace(std::move(*failure_), store_->ended, std::chrono::steady_clock::now());
        }
        t.changed.notify_all();
    }
    RefreshTurn(const RefreshTurn&) = delete;
    RefreshTurn& operator=(const RefreshTurn&) = delete;

    void succeeded() noexcept { outcome_ = Outcome::succeeded; }
    void failed(const Error& e) {
        failure_ = e;
        outcome_ = Outcome::failed;
    }

private:
    enum class Outcome { none, succeeded, failed };
    struct Failure {
        Error error;
        std::uint64_t turn;                          // its number among the turns finished
        std::chrono::steady_clock::time_point at;    // when it failed
    };
    struct Store {
        bool busy = false;
        std::uint64_t ended = 0;         // turns finished
        std::optional<Failure> failure;  // the last failed turn, while none has succeeded since
    };
    struct Turns {
        std::mutex mutex;
        std::condition_variable_any changed;  // wakes a call's wait when the call is cancelled, too
        std::map<std::string, Store> stores;  // by lock file
    };
    static Turns& turns() {
        // Never destroyed: a pool thread may still end its turn while static objects are destroyed.
        static Turns* instance = new Turns();
        return *instance;
    }

    Store* store_ = nullptr;
    Outcome outcome_ = Outcome::none;
    std::optional<Error> failure_;
};

// Processes that share keys.json take turns through keys.json.lock, or where that cannot be had, through the lock of
// this user's own in its place; where neither can be had, nothing is held and the refresh goes on without a lock
// (one process needs none). `warn`: the log is told when keys.json.lock cannot be had.
class ProcessLock {
public:
    ProcessLock(const std::filesystem::path& keys_file, std::chrono::steady_clock::time_point deadline, bool warn)
        : beside_(lock_file_of(keys_file), deadline) {
        const auto& refused = beside_.unavailable();
        if (!refused) return;
        own_.emplace(keys_file, deadline);
        if (warn) warn_lock_unavailable(lock_file_of(keys_file), *refused, own_->file(), own_->unavailable());
    }
    // Taken, or none to be had; false when another process held it until the deadline.
    bool taken_or_none() const noexcept {
        if (!beside_.unavailable()) return beside_.held();
        return own_->held() || own_->unavailable();
    }

private:
    store_file::Lock beside_;
    std::optional<own_lock::Lock> own_;
};

// The store as the file holds it now; a missing file is an empty store, as the login is then gone.
KeyInfo read_current(const std::filesystem::path& keys_file) {
    const auto text = store_file::read_whole(keys_file);
    return text ? read_store(*text) : KeyInfo{};
}

// Fields: file, error (why the write failed), and read_error when keys.json could not be read again either.
constexpr std::string_view login_kept_text =
    "keys.json could not be written with the tokens of a refresh, so the new login is kept in memory only until the "
    "process ends: calls use it while keys.json holds the refresh token it replaced or cannot be read, and try the "
    "write again";
// Fields: file.
constexpr std::string_view kept_login_written_text = "keys.json now holds the login that was kept in memory";
// Fields: waited_seconds.
constexpr std::string_view refresh_abandoned_text =
    "the process ends with a token refresh still under way: its new tokens may never reach keys.json, and if "
    "Forgejo has spent the refresh token it sent, `kel` must log in again";

void warn_kept(const std::filesystem::path& keys_file, const std::string& write_failure,
               const std::optional<std::string>& read_failure = std::nullopt) {
    const std::string file = tarnwick::log::quoted(keys_file.string());
    const std::string error = tarnwick::log::quoted(write_failure);
    if (read_failure)
        tarnwick::log::warn(txt::log_target, login_kept_text,
                            {{"file", file}, {"error", error}, {"read_error", tarnwick::log::quoted(*read_failure)}});
    else
        tarnwick::log::warn(txt::log_target, login_kept_text, {{"file", file}, {"error", error}});
}

// The refreshed login could not be written: the process keeps it, and the log says so when that is news.
void keep_unwritten(const std::filesystem::path& keys_file, const tarnwick::url::Url& url,
                    const std::string& sent_refresh_token, const OAuthLogin& refreshed, const Error& write_failure,
                    const std::optional<std::string>& read_failure = std::nullopt) {
    if (kept_logins::keep(keys_file, url, sent_refresh_token, refreshed, write_failure.message()))
        warn_kept(keys_file, write_failure.message(), read_failure);
}

// keys.json was written with the login for `url`: one kept in memory is needless now.
void written(const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    if (kept_logins::forget(keys_file, url))
        tarnwick::log::info(txt::log_target, kept_login_written_text, {{"file", tarnwick::log::quoted(keys_file.string())}});
}

// Puts the new tokens into the file's content as it is now, under the lock: what a writer that does not take
// the lock (the companion tool) put there during the token request stays. When this host's login changed
// meanwhile (removed, or logged in anew), the file keeps that; the store given back holds the refreshed login
// either way, as the client uses it. A file that cannot be read again is written from `read_before`; one that
// cannot be written leaves the refreshed login kept in memory.
KeyInfo save_refreshed(const std::filesystem::path& keys_file, const tarnwick::url::Url& url,
                       const std::string& sent_refresh_token, const OAuthLogin& refreshed, KeyInfo read_before) {
    std::optional<KeyInfo> now;
    try {
        now = read_current(keys_file);
    } catch (const Error& e) {
        // Another writer may be half-way through it; the spent refresh token must not stay the only one stored.
        read_before.hosts.insert_or_assign(std::string(host_name(url)), refreshed);
        try {
            save_store(read_before, keys_file);
        } catch (const Error& write_failure) {
            keep_unwritten(keys_file, url, sent_refresh_token, refreshed, write_failure, logged_fault(e));
            return read_before;
        }
        warn_rewritten_from_earlier_copy(keys_file, e);
        written(keys_file, url);
        return read_before;
    }
    KeyInfo& latest = *now;
    kept_logins::use(latest, keys_file, url);
    OAuthLogin* same = oauth_login(latest, url);
    if (same && same->refresh_token == sent_refresh_token) {
        kept_logins::put_tokens(*same, refreshed);
        try {
            save_store(latest, keys_file);
        } catch (const Error& write_failure) {
            keep_unwritten(keys_file, url, sent_refresh_token, refreshed, write_failure);
            return latest;
        }
        written(keys_file, url);
    } else {
        latest.hosts.insert_or_assign(std::string(host_name(url)), refreshed);
    }
    return latest;
}

// Tries once more to write the login kept for `url`, unless another refresh or writer holds the lock right now.
void write_kept(const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    try {
        const ProcessLock lock(keys_file, std::chrono::steady_clock::now(), false);
        if (!lock.taken_or_none()) return;
        const auto kept = kept_logins::find(keys_file, url);
        if (!kept) return;
        std::optional<KeyInfo> now;
        try {
            now = read_current(keys_file);
        } catch (const Error&) {
            return;  // changed since this call read it: the next call's read names the fault
        }
        KeyInfo& latest = *now;
        OAuthLogin* stored = oauth_login(latest, url);
        if (!stored || stored->refresh_token != kept->stored_refresh_token) {
            kept_logins::forget(keys_file, url);  // another writer's login stands
            return;
        }
        kept_logins::put_tokens(*stored, kept->login);
        save_store(latest, keys_file);
        written(keys_file, url);
    } catch (const Error& e) {
        if (kept_logins::failed_again(keys_file, url, e.message())) warn_kept(keys_file, e.message());
    }
}

// One token exchange and the write-back of its tokens, on a thread that no call's cancellation reaches: once
// the request is sent, the refresh token may be spent at Forgejo, so the new tokens must reach the file.
class TokenExchange {
public:
    TokenExchange(std::unique_ptr<RefreshTurn> turn, std::unique_ptr<ProcessLock> lock, KeyInfo read_before,
                  const tarnwick::url::Url& url, std::string client_id, const AccessEnv& env)
        : turn_(std::move(turn)), lock_(std::move(lock)), read_before_(std::move(read_before)), url_(url),
          client_id_(std::move(client_id)), env_(env) {}

    // Runs `exchange` on a thread of its own, which the process waits for before it ends, or on the caller's when
    // none can be made; the caller waits for it with `outcome`.
    static std::shared_ptr<TokenExchange> start(std::unique_ptr<TokenExchange> exchange) {
        std::shared_ptr<TokenExchange> shared = std::move(exchange);
        try {
            ExchangeThreads::instance().start([shared] { shared->run(); });
        } catch (const std::system_error&) {
            // No thread to be had (a pids limit, say): the call's own thread runs the exchange, which its
            // cancellation cannot stop once the request may be sent.
            const tarnwick::net::UncancelledScope uncancelled;
            shared->run();
        }
        return shared;
    }

    // The store as written, with the refreshed login; throws the exchange's failure, or the call's cancellation
    // (the exchange goes on without it).
    KeyInfo outcome(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_until(lock, tarnwick::net::detail::current_stop_token(), deadline, [this] { return ended_; })) {
            tarnwick::net::detail::stop_if_cancelled();
            throw own_refresh_wait_failure();
        }
        if (failure_) throw *failure_;
        return std::move(*saved_);
    }

private:
    void run() noexcept {
        try {
            end(exchange(), std::nullopt);
        } catch (const Error& e) {
            end(std::nullopt, e);
        } catch (const std::exception& e) {
            end(std::nullopt, Error(e.what()));
        }
    }

    // Ends the turn (its waiters then find the file as this exchange left it), then the caller's wait.
    void end(std::optional<KeyInfo> saved, std::optional<Error> failure) noexcept {
        try {
            if (failure) turn_->failed(*failure);
            else turn_->succeeded();
        } catch (const std::exception&) {
            // No room to keep the failure: the turn ends undecided and its waiters take the next.
        }
        lock_.reset();
        turn_.reset();
        {
            std::lock_guard lock(mutex_);
            saved_ = std::move(saved);
            failure_ = std::move(failure);
            ended_ = true;
        }
        done_.notify_all();
    }

    KeyInfo exchange() {
        const OAuthLogin& before = std::get<OAuthLogin>(*read_before_.get_login(url_));
        OAuthLogin refreshed = before;
        refresh_oauth(refreshed, url_, client_id_, env_.transport, env_.now);
        forgejo::Client(url_, refreshed.token, env_.transport);  // a token unfit for a header is not saved
        return save_refreshed(*env_.keys_file, url_, before.refresh_token, refreshed, read_before_);
    }

    std::unique_ptr<RefreshTurn> turn_;
    std::unique_ptr<ProcessLock> lock_;
    KeyInfo read_before_;
    const tarnwick::url::Url url_;
    const std::string client_id_;
    const AccessEnv env_;

    std::mutex mutex_;
    std::condition_variable_any done_;  // wakes the call's wait when the call is cancelled, too
    bool ended_ = false;
    std::optional<KeyInfo> saved_;
    std::optional<Error> failure_;
};

// What stands in for a keys.json that cannot be read or parsed, if anything does.
using InPlace = std::function<std::optional<KeyInfo>()>;

// keys.json as it is now, or what `in_place` gives where it cannot be read or parsed; without that, the failure
// stands and the log is told of it.
KeyInfo read_or(const std::filesystem::path& file, const InPlace& in_place) {
    std::optional<std::string> text;
    try {
        text = store_file::read_whole(file);
    } catch (const Error& e) {
        if (auto kept = in_place()) return std::move(*kept);
        warn_cannot_read(file, e);
        throw;
    }
    if (!text) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(txt::keys_not_found.size()), txt::keys_not_found.data());
        return {};
    }
    warn_if_open_to_others(file);
    try {
        return read_store(*text);
    } catch (const Error& e) {
        if (auto kept = in_place()) return std::move(*kept);
        warn_unreadable(file, e);
        throw;
    }
}

// The client of the login found, if any: a token that cannot be sent, that starts with a scheme word, or that Forgejo
// refuses, is named in the log.
forgejo::Client login_client(const tarnwick::url::Url& url, std::optional<std::string> token, const AccessEnv& env) {
    if (!token) return forgejo::Client(url, std::nullopt, env.transport);
    std::string key(host_name(url));
    warn_if_unsendable(key, *token);
    // A refusal of a token with a scheme word in front says nothing of the token: the word is the cause.
    if (warn_if_scheme_in_front(key, *token)) return forgejo::Client(url, std::move(token), env.transport);
    return forgejo::Client(url, std::move(token), noting_refusals(env.transport, std::move(key)));
}

}  // namespace

AccessEnv default_env(Transport transport) {
    AccessEnv env;
    if (auto dir = tarnwick::platform::data_dir(companion_app)) env.keys_file = *dir / txt::keys_file;
    if (auto dir = tarnwick::platform::config_dir(companion_app)) env.client_ids_file = *dir / txt::client_ids_file;
    env.transport = std::move(transport);
    env.now = tarnwick::time::now_utc;
    return env;
}

KeyInfo load_store(const std::optional<std::filesystem::path>& keys_file) {
    return read_or(require(keys_file), [] { return std::optional<KeyInfo>(); });
}

KeyInfo load_store(const std::optional<std::filesystem::path>& keys_file, const tarnwick::url::Url& url) {
    const std::filesystem::path file = require(keys_file);
    return read_or(file, [&] { return kept_logins::stand_in(file, url); });
}

void save_store(const KeyInfo& store, const std::optional<std::filesystem::path>& keys_file) {
    const std::string text = write_store(store);
    store_file::replace_atomically(require(keys_file), text);
}

bool needs_refresh(const LoginInfo& login, const tarnwick::time::OffsetDateTime& now) {
    const auto* oauth = std::get_if<OAuthLogin>(&login);
    return oauth && !(now < oauth->expires_at);
}

tarnwick::url::Url token_endpoint(const tarnwick::url::Url& url) {
    const std::string& href = url.href();
    const std::string_view path = url.path();
    std::string folder = href.substr(0, static_cast<std::size_t>(path.data() + path.size() - href.data()));
    if (folder.empty() || folder.back() != '/') folder += '/';
    return tarnwick::url::Url::parse(folder).join(txt::token_path);
}

void refresh_oauth(OAuthLogin& login, const tarnwick::url::Url& url, const std::string& client_id,
                   const Transport& transport, const Clock& now) {
    const nlohmann::ordered_json body = {{"grant_type", txt::grant_type},
                                         {"refresh_token", login.refresh_token},
                                         {"client_id", client_id},
                                         {"client_secret", ""}};
    tarnwick::net::Request request;
    request.method = "POST";
    request.url = token_endpoint(url).without_credentials();
    request.headers = {tarnwick::net::user_agent_header(),
                       {std::string(fc::content_type_header), std::string(fc::json_content_type)}};
    request.body = body.dump();
    request.limits.total = token_request_limit;
    const tarnwick::net::Response response = transport(request);

    const auto answer = tarnwick::parse_json_bounded(response.body);
    if (response.status >= 400 && response.status <= 499) {
        const std::string* description = answer.is_object() ? string_member(answer, "error_description") : nullptr;
        if (!description) throw Error(std::string(txt::decode_body));
        throw Error(std::string(fc::api_error) + std::string(fc::message_separator) + *description);
    }
    if (response.status != 200) throw Error(status_text(response.status));
    if (!answer.is_object()) throw Error(std::string(txt::decode_body));
    const std::string* access = string_member(answer, "access_token");
    const std::string* refresh = string_member(answer, "refresh_token");
    const auto expires_in = answer.find("expires_in");
    if (!access || !refresh || !string_member(answer, "token_type") || expires_in == answer.end() ||
        !expires_in->is_number_unsigned() || expires_in->get<std::uint64_t>() > UINT32_MAX)
        throw Error(std::string(txt::decode_body));

    const std::int64_t lifetime = expires_in->get<std::int64_t>() - 60;
    const tarnwick::time::OffsetDateTime answered = now();
    login.token = *access;
    login.refresh_token = *refresh;
    login.expires_at = {answered.unix_seconds + (lifetime > 0 ? lifetime : 0), answered.nanosecond, 0};
}

forgejo::Client get_api(KeyInfo& store, const tarnwick::url::Url& url, const AccessEnv& env) {
    const bool kept = env.keys_file && kept_logins::use(store, *env.keys_file, url);
    const LoginInfo* login = store.get_login(url);
    if (!login) {
        forgejo::Client client(url, std::nullopt, env.transport);  // a bad scheme is the fault to name, not the login
        warn_no_login(store, url, env.keys_file);
        return client;
    }
    if (!needs_refresh(*login, env.now())) {
        if (kept) write_kept(*env.keys_file, url);
        return login_client(url, token_of(*login), env);
    }

    forgejo::Client(url, std::nullopt, env.transport);  // the endpoint's client: fails early on a bad scheme

    // Another call or the companion tool may have changed the store since it was read: work on the
    // file's current content, under the lock, and replace only this host's login.
    const std::filesystem::path keys_file = require(env.keys_file);
    const std::filesystem::path lock_file = lock_file_of(keys_file);
    const auto deadline = std::chrono::steady_clock::now() + refresh_wait_limit;
    auto turn = std::make_unique<RefreshTurn>(lock_file, deadline);
    std::shared_ptr<TokenExchange> exchange;
    try {
        auto lock = std::make_unique<ProcessLock>(keys_file, deadline, true);
        if (!lock->taken_or_none()) throw refresh_wait_failure();
        // A kept login serves while keys.json cannot be read, unless it must be refreshed: a write-back starts
        // from the file.
        KeyInfo current = read_or(keys_file, [&]() -> std::optional<KeyInfo> {
            auto kept = kept_logins::stand_in(keys_file, url);
            if (kept && !needs_refresh(*kept->get_login(url), env.now())) return kept;
            return std::nullopt;
        });
        kept_logins::use(current, keys_file, url);
        LoginInfo* fresh = current.get_login(url);
        if (!fresh || !needs_refresh(*fresh, env.now())) {
            turn->succeeded();
            store = std::move(current);
            fresh = store.get_login(url);
            return login_client(url, fresh ? token_of(*fresh) : std::nullopt, env);
        }
        const auto client_id = get_client_info_for(url, env.client_ids_file);
        if (!client_id) throw Error(std::string(txt::no_client_info) + url.without_credentials() + ".");
        tarnwick::net::detail::stop_if_cancelled();  // nothing is sent for a call that is already cancelled
        exchange = TokenExchange::start(
            std::make_unique<TokenExchange>(std::move(turn), std::move(lock), std::move(current), url, *client_id, env));
    } catch (const Error& e) {
        // A cancelled call ends its own wait, not the refresh: the calls that wait for it try themselves.
        if (turn && !tarnwick::net::detail::current_call_cancelled()) turn->failed(e);
        throw;
    }
    store = exchange->outcome(std::chrono::steady_clock::now() + refresh_wait_limit);
    return login_client(url, token_of(*store.get_login(url)), env);
}

bool finish_refreshes() noexcept {
    if (ExchangeThreads::instance().joined_by(std::chrono::steady_clock::now() + refresh_wait_limit)) return true;
    try {
        tarnwick::log::warn(txt::log_target, refresh_abandoned_text,
                            {{"waited_seconds", std::to_string(refresh_wait_limit.count())}});
    } catch (const std::exception&) {
        // No memory for the line: the process ends all the same.
    }
    return false;
}

}  // namespace kel_client

// Preloaded by a black-box test to make one order of events certain: a thread that ends while the process exits
// runs libcrypto's thread-exit destructor only after libcrypto's exit handler has freed what that destructor frees.
// Such a destructor waits until that handler has run, or until the thread is joined (whoever joins it ends the
// process only afterwards), or ten seconds; libcrypto's exit handler then waits for the destructors it let go.
// Nothing else changes: every other key, exit handler and join goes to the C library as it came.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

using Destructor = void (*)(void*);

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool in_libcrypto(const void* address) {
    Dl_info info;
    return address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libcrypto") != nullptr;
}

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

constexpr int max_keys = 8;
struct Key {
    pthread_key_t key;
    Destructor destructor;  // libcrypto's
};
Key keys[max_keys];
int key_count = 0;

constexpr int max_joins = 64;
pthread_t joined[max_joins];  // threads someone waits for in pthread_join
int join_count = 0;

bool released = false;      // libcrypto's exit handler has run
int pending = 0;            // threads but the main one that hold a value under one of the keys
thread_local bool holds[max_keys];

struct ExitHandler {
    void (*function)(void*) = nullptr;
    void* argument = nullptr;
} crypto_exit;

// With the mutex held.
int index_of(pthread_key_t key) {
    for (int i = 0; i < key_count; ++i)
        if (keys[i].key == key) return i;
    return -1;
}

bool being_joined(pthread_t thread) {
    for (int i = 0; i < join_count; ++i)
        if (pthread_equal(joined[i], thread)) return true;
    return false;
}

timespec after_seconds(int seconds) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += seconds;
    return at;
}

void run_late(int index, void* value) {
    pthread_mutex_lock(&mutex);
    const Destructor destructor = keys[index].destructor;
    const timespec deadline = after_seconds(10);
    while (!released && !being_joined(pthread_self()))
        if (pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT) break;
    pthread_mutex_unlock(&mutex);
    destructor(value);
    pthread_mutex_lock(&mutex);
    if (std::exchange(holds[index], false)) --pending;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

template <int Index>
void late_destructor(void* value) {
    run_late(Index, value);
}

template <int... Index>
constexpr Destructor late_destructors[] = {&late_destructor<Index>...};
constexpr const Destructor* lates = late_destructors<0, 1, 2, 3, 4, 5, 6, 7>;

void after_crypto_exit(void*) {
    crypto_exit.function(crypto_exit.argument);
    pthread_mutex_lock(&mutex);
    // Told on standard error, so that a test sees the order was forced and how many threads it met.
    char told[128];
    const int length = std::snprintf(told, sizeof told,
                                     "crypto_exit_order: libcrypto's exit handler has run, with %d other threads "
                                     "holding its thread state\n", pending);
    if (length > 0) {
        [[maybe_unused]] const auto written = write(2, told, static_cast<std::size_t>(length));
    }
    released = true;
    pthread_cond_broadcast(&changed);
    const timespec deadline = after_seconds(10);
    while (pending > 0)
        if (pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT) break;
    pthread_mutex_unlock(&mutex);
}

}  // namespace

extern "C" {

int pthread_key_create(pthread_key_t* key, Destructor destructor) {
    static const auto real = next<int (*)(pthread_key_t*, Destructor)>("pthread_key_create");
    if (!in_libcrypto(reinterpret_cast<const void*>(destructor))) return real(key, destructor);
    pthread_mutex_lock(&mutex);
    int result = 0;
    if (key_count == max_keys) {
        result = real(key, destructor);
    } else if ((result = real(key, lates[key_count])) == 0) {
        keys[key_count++] = {*key, destructor};
    }
    pthread_mutex_unlock(&mutex);
    return result;
}

// Kept: a thread that ends after libcrypto's exit handler still runs the destructor, as one that was running it then.
int pthread_key_delete(pthread_key_t key) {
    static const auto real = next<int (*)(pthread_key_t)>("pthread_key_delete");
    pthread_mutex_lock(&mutex);
    const bool ours = index_of(key) >= 0;
    pthread_mutex_unlock(&mutex);
    return ours ? 0 : real(key);
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    static const auto real = next<int (*)(pthread_key_t, const void*)>("pthread_setspecific");
    if (getpid() != gettid()) {  // the main thread never runs its destructors
        pthread_mutex_lock(&mutex);
        const int index = index_of(key);
        if (index >= 0 && holds[index] != (value != nullptr)) {
            holds[index] = value != nullptr;
            pending += holds[index] ? 1 : -1;
            pthread_cond_broadcast(&changed);
        }
        pthread_mutex_unlock(&mutex);
    }
    return real(key, value);
}

int pthread_join(pthread_t thread, void** result) {
    static const auto real = next<int (*)(pthread_t, void**)>("pthread_join");
    pthread_mutex_lock(&mutex);
    const bool noted = join_count < max_joins;
    if (noted) joined[join_count++] = thread;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    const int outcome = real(thread, result);
    pthread_mutex_lock(&mutex);
    for (int i = 0; noted && i < join_count; ++i) {
        if (pthread_equal(joined[i], thread)) {
            joined[i] = joined[--join_count];
            break;
        }
    }
    pthread_mutex_unlock(&mutex);
    return outcome;
}

int __cxa_atexit(void (*function)(void*), void* argument, void* dso) {
    static const auto real = next<int (*)(void (*)(void*), void*, void*)>("__cxa_atexit");
    if (crypto_exit.function != nullptr || !in_libcrypto(reinterpret_cast<const void*>(function)))
        return real(function, argument, dso);
    crypto_exit = {function, argument};
    return real(&after_crypto_exit, nullptr, dso);
}

}  // extern "C"

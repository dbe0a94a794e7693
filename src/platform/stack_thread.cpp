/*
 * Runs work on a new pthread with a chosen stack size and joins it, so run() returns only after
 * the work has ended. Because of the join, the Job on run()'s stack can hold a pointer to work.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

#include <exception>

#include "platform/loopback.hpp"

namespace halvix::platform::stack_thread {

namespace {

struct Job {
    const std::function<void()>* work;
    std::string name;
};

void* start(void* argument) {
    auto* job = static_cast<Job*>(argument);
    ::pthread_setname_np(::pthread_self(), job->name.substr(0, 15).c_str());
    // Exceptions from work are swallowed on the thread, so run() reports only failures to create
    // the thread.
    try {
        (*job->work)();
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run(std::size_t stack_bytes, const std::string& name,
                                     const std::function<void()>& work) {
    pthread_attr_t attributes;
    // pthread calls return their error number rather than setting errno, so rc is what gets turned
    // into text.
    if (int rc = ::pthread_attr_init(&attributes); rc != 0) return std::unexpected(loopback::os_error_text(rc));
    if (int rc = ::pthread_attr_setstacksize(&attributes, stack_bytes); rc != 0) {
        ::pthread_attr_destroy(&attributes);
        return std::unexpected(loopback::os_error_text(rc));
    }
    Job job{&work, name};
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attributes, start, &job);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return std::unexpected(loopback::os_error_text(rc));
    ::pthread_join(thread, nullptr);
    return {};
}

}  // namespace halvix::platform::stack_thread

/*
 * The TestServer's fallback sends each request to answer_request. That method picks the route's
 * next step under mutex_. For a held step it blocks the server worker on changed_ until
 * release_held bumps the generation or the destructor sets closing_.
 */
#include "support/fake_manager.hpp"

namespace halvix::test {

FakeManager::FakeManager() : server_(Scheme::Https) {
    // Only method and path choose the reply; headers, query and body play no part in it.
    server_.set_fallback([this](const RecordedRequest& request) { return answer_request(request.method, request.path); });
}

FakeManager::~FakeManager() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
}

void FakeManager::never_answer(const std::string& method, const std::string& path) {
    answer(method, path, Reply::never());
}

void FakeManager::answer(const std::string& method, const std::string& path, Reply reply) {
    script(method, path, std::vector<Step>{Step{std::move(reply), false}});
}

void FakeManager::script(const std::string& method, const std::string& path, std::vector<Step> steps) {
    const std::lock_guard lock(mutex_);
    // An empty step list removes the route, as clear does, because answer_request needs at least
    // one step to pick from.
    if (steps.empty()) {
        scripts_.erase({method, path});
        return;
    }
    scripts_[{method, path}] = Script{std::move(steps), 0};
}

void FakeManager::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::vector<Step> steps;
    steps.reserve(replies.size());
    for (auto& reply : replies) steps.push_back(Step{std::move(reply), false});
    script(method, path, std::move(steps));
}

void FakeManager::clear(const std::string& method, const std::string& path) {
    const std::lock_guard lock(mutex_);
    scripts_.erase({method, path});
}

std::size_t FakeManager::held_count() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

bool FakeManager::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void FakeManager::release_held() {
    {
        const std::lock_guard lock(mutex_);
        ++release_generation_;
    }
    changed_.notify_all();
}

std::string FakeManager::url_for_tenant(std::string_view code) const {
    return server_.base_url() + "/t/" + std::string(code);
}

Reply FakeManager::answer_request(const std::string& method, const std::string& path) {
    std::unique_lock lock(mutex_);
    const auto it = scripts_.find({method, path});
    if (it == scripts_.end()) return Reply::empty(404);
    Script& script = it->second;
    // The index is capped at the last step, so that step repeats: with three steps, the fourth and
    // fifth requests both get the third.
    const Step step = script.steps[std::min(script.next, script.steps.size() - 1)];
    if (script.next < script.steps.size()) ++script.next;
    if (step.hold) {
        // The generation is taken before waiting, so a release_held that came earlier does not
        // free this request, while one later call frees every request held so far.
        const std::size_t generation = release_generation_;
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_ || release_generation_ != generation; });
        --held_;
    }
    return step.reply;
}

}  // namespace halvix::test

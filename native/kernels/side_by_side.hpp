// Independent pieces of work spread over the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace ov::kernels {

// Runs work(j) for every j in 0 .. count-1, each exactly once, on at most one thread per
// core (the calling thread is one of them), and returns when all are done. The first
// exception a piece throws reaches the caller once every thread has stopped.
template <class Work>
void run_side_by_side(std::size_t count, Work&& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t j; (j = next.fetch_add(1)) < count;) work(j);
    };
    const std::size_t workers =
        std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::future<void>> running;
    for (std::size_t w = 1; w < workers; ++w) running.push_back(std::async(std::launch::async, worker));
    std::exception_ptr failure;
    try {
        worker();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& r : running) {
        try {
            r.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ov::kernels

/*
 * Gathers the Asio headers for coroutines, timers, cancellation and type-erased handlers behind
 * one include, and gives namespace morvane the short names for them.
 */
#pragma once
// The async vocabulary every subsystem uses (Boost.Asio with C++20 coroutines).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {
namespace asio = boost::asio;
// Starts lazily: calling a function that returns a Task runs none of its body until the Task is
// co_awaited or given to co_spawn.
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace morvane

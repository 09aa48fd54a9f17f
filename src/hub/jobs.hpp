// Work that needs the ready workspace runs on a thread of its own named
// after the job ("hub-machines"), never on the UI thread; its one reply
// comes back on a one-slot channel, and the UI is asked for a new frame so
// the reply is picked up at once.
#pragma once

#include "hub/hub_state.hpp"

#include <base/channel.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::hub {

template <typename R>
using HubJobResult = std::expected<R, std::string>;

// The receiving end: it yields one reply. A caller that lets go of it
// early only loses the reply; the job runs to its end.
template <typename R>
using HubJobReply = std::shared_ptr<base::Channel<HubJobResult<R>>>;

// Runs `job` with the ready workspace on thread "hub-" + `name`. With no
// workspace ready no thread starts: the reply is the text of
// hub_status_text, waiting before this returns.
template <typename R>
HubJobReply<R> hub_worker_spawn(const std::shared_ptr<HubShared>& hub, const std::string& name,
                                std::function<HubJobResult<R>(const MorvaleSession&)> job) {
  auto reply = std::make_shared<base::Channel<HubJobResult<R>>>(1);
  std::shared_ptr<const MorvaleSession> session;
  {
    std::shared_lock lock(hub->session_mutex);
    session = hub->session;
  }
  std::function<void()> wake = hub->wake;
  if (!session) {
    reply->try_send(HubJobResult<R>(std::unexpected(hub_status_text(*hub))));
    if (wake) wake();
    return reply;
  }
  auto started = spawn_named("hub-" + name, [reply, session, wake, job = std::move(job)] {
    reply->try_send(job(*session));
    if (wake) wake();
  });
  if (!started) {
    // The callers expect a receiving end in every case: the refusal is
    // their reply.
    reply->try_send(HubJobResult<R>(std::unexpected("spawn hub worker: " + started.error())));
    if (wake) wake();
  }
  return reply;
}

}  // namespace tolvane::hub

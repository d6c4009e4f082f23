// The HTTP/2 codec: an exchange on a stream of a shared session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "client/codec.hpp"
#include "client/request.hpp"
#include "url/url.hpp"

namespace outbound {

class h2_session;

// The exchange on a new stream of `session`. `reused`: the session served earlier exchanges, so
// one that cannot take this stream after all is no reason to fail the request.
net::awaitable<codec_reply> h2_exchange(std::shared_ptr<h2_session> session, const request& req,
                                        const weburl::parsed_url& u, const profile& p, cancel_binding cancel,
                                        bool reused);

}  // namespace outbound

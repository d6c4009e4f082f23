// Following redirects on top of the client: each hop is a plain exchange, and this layer decides
// where the next one goes and what it carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "client/client.hpp"
#include "url/url.hpp"

namespace outbound {

struct redirect_rules {
  // The exchange fails when this many redirect replies have arrived.
  int max_redirects = 10;
  // Asked about every address before it is contacted, the first included; false fails the
  // exchange without connecting.
  std::function<bool(const weburl::parsed_url&)> allow;
};

// Sends `req` and follows 301, 302, 303, 307 and 308 replies whose Location is not empty:
// 301/302/303 continue as GET without a body, 307/308 repeat the method and body (a streamed body
// cannot be repeated, so such a redirect is the reply). Credentials (Authorization, Cookie and
// their kin) stop at the first hop to a host that is neither the first host nor a subdomain of
// it; each hop carries a Referer naming the previous address, except from https to http. Give the
// request a deadline to bound all hops together.
net::awaitable<exchange_result> send_following(client& c, request req, redirect_rules rules,
                                               cancel_binding cancel = {});

}  // namespace outbound

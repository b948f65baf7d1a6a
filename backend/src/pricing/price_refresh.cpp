/*
 * Downloads a price list, decodes and parses it, then hands the table to PriceCache::save, which
 * decides whether it takes over. Each stage returns its failure at once, so the cache only sees a
 * list that was read whole and parsed.
 */
#include "pricing/price_refresh.h"

#include "net/http_client.h"
#include "text/charset.h"

#ifndef QUENBRIX_PRICE_LIST_URL
#error "QUENBRIX_PRICE_LIST_URL must name the remote price list"
#endif

namespace quenbrix {

const std::string& price_list_url() {
  static const std::string url = QUENBRIX_PRICE_LIST_URL;
  return url;
}

Result<PricingInfo> update_pricing(PriceCache& cache, const std::string& url) {
  net::HttpClientOptions options;
  options.connect_timeout = net::kDefaultConnectTimeout;
  options.read_timeout = net::kDefaultReadTimeout;
  options.follow_redirects = true;
  options.max_redirects = 10;
  const net::HttpClient client = net::HttpClient::create_or_default(options);

  net::HttpResult<net::HttpResponse> response = client.send(net::HttpRequest::get(url));
  if (!response) {
    return fail("Could not reach the price list: " + response.error().text);
  }
  if (!response->is_success()) {
    return fail("The price list returned " + net::status_text(response->status()) + ".");
  }
  net::HttpResult<std::string> body = response->read_all(kMaxPriceListBytes);
  if (!body) {
    return body.error().failure();
  }
  // A body of exactly 8 MiB (8,388,608 bytes) passes; one byte more is refused before decoding or
  // parsing.
  if (body->size() > kMaxPriceListBytes) {
    return fail("error decoding response body: the answer is larger than 8 MiB");
  }
  // Decoding comes before parsing because the header may name the charset the bytes are in.
  const std::string text = text::decode_body_text(*body, response->header("Content-Type"));
  Result<PriceTable> fetched = json::read_text<PriceTable>(text);
  if (!fetched) {
    return fail("The fetched price list was not readable: " + fetched.error());
  }
  // A parsed list can still be turned down here, for its collection date or a failed write.
  return cache.save(std::move(fetched).value());
}

Result<PricingInfo> update_pricing() {
  return update_pricing(process_price_cache(), price_list_url());
}

CommandAnswer update_pricing_command(const CommandArgs&, CommandEnv&) {
  Result<PricingInfo> info = update_pricing();
  if (!info) {
    return info.failure();
  }
  return json::encode(*info);
}

} // namespace quenbrix

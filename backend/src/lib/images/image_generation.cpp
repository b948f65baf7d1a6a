/*
 * Makes one picture from a prompt and answers with it as a data URL and a label. The settings
 * choose the service: Black Forest Labs takes a job that is submitted, polled on a timer and then
 * downloaded, while OVHcloud and a custom endpoint answer a single request. Addresses named in a
 * service's answer are checked before they are contacted, redirect targets included. A shared
 * Generation carries the registration, the callback and the usage recorder along whichever path
 * runs, so that each ending releases the registration before the caller hears of it.
 */
#include "images/image_generation.h"

#include <memory>
#include <utility>

#include "net/secret_redaction.h"
#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "text/base64.h"
#include "text/charset.h"
#include "text/unicode_text.h"
#include "usage/recording.h"
#include "json/json_writer.h"

namespace quenbrix {

using images::GeneratedImage;

// These names are the keys of the JSON object the command replies with, so the page depends on
// them. The schema is built once, on first use.
const json::RecordSchema<GeneratedImage>& json::RecordTraits<GeneratedImage>::schema() {
  static const RecordSchema<GeneratedImage> schema{
      "GeneratedImage",
      {
          field("image", &GeneratedImage::image),
          field("model", &GeneratedImage::model),
      },
  };
  return schema;
}

} // namespace quenbrix

namespace quenbrix::images {

using text::trim;

namespace {

using json::Json;

constexpr int kMaxPolls = 80;
// The fifth failed poll in a row ends the generation.
constexpr std::uint64_t kMaxPollFailuresInARow = 4;
constexpr const char* kStopped = "Stopped.";
constexpr int kMaxDownloadRedirects = 10;
constexpr const char* kDot = " \xC2\xB7 "; // " · "
constexpr std::size_t kMaxFailureBodyBytes = std::size_t{1} << 20;

// The body of a reply that was not a success, as text, at most about 1 MiB of it; empty
// when it cannot be read.
std::string body_text(net::HttpResponse& response) {
  net::HttpResult<std::string> body = response.read_all(kMaxFailureBodyBytes);
  if (!body) {
    return {};
  }
  std::string& bytes = body.value();
  // Holds the cap whatever the read returned. The cut comes before decoding, so the limit counts
  // raw bytes and may fall inside a multi-byte character.
  if (bytes.size() > kMaxFailureBodyBytes) {
    bytes.resize(kMaxFailureBodyBytes);
  }
  return text::decode_body_text(bytes, response.header("Content-Type"));
}

// "{who} returned {status}: {body}", without the key the request carried: the body may
// repeat it, and this text goes into the reply and the saved conversation.
std::string status_failure(const std::string& who, net::HttpResponse& response,
                           std::string_view secret) {
  return net::redact_secrets(who + " returned " + net::status_text(response.status()) + ": " +
                                 body_text(response),
                             {secret});
}

// The whole body read as JSON; the failure is the client's read error or the parse error.
Result<Json> json_body(net::HttpResponse& response) {
  net::HttpResult<std::string> body = response.read_all();
  if (!body) {
    return body.error().failure();
  }
  Result<Json> value = json::read_text<Json>(*body);
  if (!value) {
    return fail("error decoding response body: " + value.error());
  }
  return value;
}

// The JSON answer to `request`; a status outside 200-299 fails with "{who} returned {status}:
// {body}", `secret` (what the request carried) redacted.
Result<Json> json_answer(const net::HttpClient& client, const net::HttpRequest& request,
                         const std::string& who, std::string_view secret) {
  net::HttpResult<net::HttpResponse> response = client.send(request);
  if (!response) {
    return response.error().failure();
  }
  if (!response->is_success()) {
    return fail(status_failure(who, *response, secret));
  }
  return json_body(*response);
}

// The member's text when the value is an object holding a string under `key`.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto found = value.find(key);
  // A member of the wrong type counts as absent, which lets callers go on to another field. An
  // empty string counts as present.
  if (found == value.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// The first element of the array under `key`, when there is one.
const Json* first_element(const Json& value, const char* key) {
  if (!value.is_object()) {
    return nullptr;
  }
  const auto found = value.find(key);
  if (found == value.end() || !found->is_array() || found->empty()) {
    return nullptr;
  }
  // Points into `value`, which must outlive the use of the result.
  return &found->front();
}

// Accepts tab and 0x20 to 0x7E; other control characters, DEL and bytes from 0x80 up fail. The
// cast matters because a plain char may be signed, making high bytes negative.
bool is_printable_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return false;
    }
  }
  return true;
}

// The type "image/png" with the bytes "abc" gives "data:image/png;base64,YWJj".
std::string data_url(std::string_view media_type, std::string_view bytes) {
  std::string url = "data:";
  url += media_type;
  url += ";base64,";
  url += text::base64_encode(bytes);
  return url;
}

// Shared by the checked download and the plain fetch. The reply's own printable type is kept even
// when it is not an image type, and "image/png" stands in when there is none.
Result<std::string> image_data_url_of(net::HttpResponse& response) {
  if (!response.is_success()) {
    return fail("could not fetch generated image (" + net::status_text(response.status()) + ")");
  }
  const std::string media_type = media_type_of(response.header("Content-Type"), "image/png",
                                               /*image_only=*/false);
  net::HttpResult<std::string> bytes = response.read_all();
  if (!bytes) {
    return bytes.error().failure();
  }
  return data_url(media_type, *bytes);
}

// 300 and 304 are left out, so such a reply is treated as the final one and fails for its status.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a provider's answer named, downloaded. Storage services often answer with a
// redirect, so redirects are followed, each target checked like the first address.
Result<std::string> download_outside(const net::HttpClient& client, const std::string& address,
                                     const AddressRules& rules, const std::string& who) {
  const auto refused = [&who](const std::string& reason) {
    return fail(who + ": refused the image address (" + reason + ")");
  };
  // The result is not tested here but at the top of the loop, where a refused first address and a
  // refused redirect target get the same wording.
  Result<tools::FetchUrl> current = outside_url(address, rules);
  for (int followed = 0;; ++followed) {
    if (!current) {
      return refused(current.error());
    }
    // Each hop gets a client made for its own address, with the options of the caller's client.
    // The request below adds no key, since the address may belong to another host than the
    // service.
    const OutsideClient checked = client_for_outside_url(client.options(), *current, rules);
    if (!checked.client) {
      // Only a refusal by the address rules is reported as a refused address; another failure,
      // such as a name that does not resolve, keeps its own text.
      return checked.refused ? refused(checked.failure) : fail(checked.failure);
    }
    net::HttpResult<net::HttpResponse> response =
        checked.client->send(net::HttpRequest::get(current->text));
    if (!response) {
      return response.error().failure();
    }
    const std::optional<std::string> location = response->header("Location");
    // A redirect status without a target cannot be followed, so it goes to image_data_url_of,
    // which fails with that status.
    if (!is_redirect(response->status()) || !location || location->empty()) {
      return image_data_url_of(*response);
    }
    // `followed` counts the redirects already taken. Ten are followed, making eleven requests at
    // most, and a redirect in the eleventh reply fails.
    if (followed >= kMaxDownloadRedirects) {
      return fail("too many redirects (more than " + std::to_string(kMaxDownloadRedirects) + ")");
    }
    // The target may be relative, so it is resolved against the address that sent it, not the
    // first one.
    Result<tools::FetchUrl> next = tools::resolve_url_reference(*current, *location);
    if (!next) {
      return next.failure();
    }
    current = accept_outside_url(std::move(next).value(), rules);
  }
}

// One look at the job's state; a failure is a failed poll, with its text.
Result<Json> poll_job(const net::HttpClient& poller, const tools::FetchUrl& polling,
                      const std::string& key) {
  net::HttpResult<net::HttpResponse> polled =
      poller.send(net::HttpRequest::get(polling.text)
                      .header("x-key", key)
                      .header("Accept", "application/json"));
  if (!polled) {
    return polled.error().failure();
  }
  if (!polled->is_success()) {
    return fail("poll returned " + net::status_text(polled->status()));
  }
  return json_body(*polled);
}

// Submits the job; gives the address where its state is polled, checked already since the
// key goes there at every poll.
Result<tools::FetchUrl> submit_bfl_job(const net::HttpClient& client, const std::string& key,
                                       const std::string& model, const std::string& prompt,
                                       const ImageServices& services) {
  // The size is fixed at 1024 by 1024. Only the prompt varies in the body, as the model is part of
  // the address.
  const Json body = {{"height", 1024}, {"prompt", prompt}, {"width", 1024}};
  net::HttpRequest submit =
      net::HttpRequest::post(services.bfl_base + "/" + model, json::write_compact(body))
          .header("Content-Type", "application/json")
          .header("x-key", key)
          .header("Accept", "application/json");
  Result<Json> job = json_answer(client, submit, "Black Forest Labs", key);
  if (!job) {
    return job.failure();
  }
  const std::optional<std::string> polling_url = string_member(*job, "polling_url");
  if (!polling_url) {
    return fail("Black Forest Labs: no polling_url in response");
  }
  Result<tools::FetchUrl> polling = outside_url(*polling_url, services.outside_addresses);
  if (!polling) {
    return fail("Black Forest Labs: refused the polling address (" + polling.error() + ")");
  }
  return polling;
}

enum class Provider { bfl, ovh, custom };

// Compares exactly, on values the caller has trimmed. An empty provider means custom when an
// address is set and OVHcloud when none is; any other text, "bfl" or "OVH" alike, leads to Black
// Forest Labs.
Provider choose_provider(const std::string& provider, const std::string& url) {
  if (provider == "custom" || (provider.empty() && !url.empty())) {
    return Provider::custom;
  }
  if (provider == "ovh" || provider.empty()) {
    return Provider::ovh;
  }
  return Provider::bfl;
}

} // namespace

// Sets no timer: generate_image_body supplies one for a call that has none.
ImageServices default_image_services() {
  ImageServices services;
  services.http_options.connect_timeout = net::kDefaultConnectTimeout;
  services.http_options.read_timeout = net::kDefaultReadTimeout;
  services.record_usage = [](std::string_view provider, std::string_view price_key,
                             std::uint64_t count) {
    record_image_usage(provider, price_key, count);
  };
  return services;
}

// Treats a blank setting as unset: " k " gives "k", and spaces alone give none.
std::optional<std::string> non_empty_trimmed(std::string_view text) {
  std::string trimmed = trim(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

std::string media_type_of(const std::optional<std::string>& content_type, std::string_view fallback,
                          bool image_only) {
  // The prefix test is case-sensitive. With `image_only`, "image/webp" is kept whole, while
  // "application/octet-stream" gives way to the fallback; without it both are kept.
  if (!content_type || !is_printable_header(*content_type) ||
      (image_only && !content_type->starts_with("image/"))) {
    return std::string(fallback);
  }
  return *content_type;
}

namespace {

// One Black Forest Labs job from its submission to its picture's address. Between two polls
// it waits on a timer, holding no thread; each poll runs as a task of its own.
class BflPolling : public std::enable_shared_from_this<BflPolling> {
public:
  // Takes its own copies, because the polls go on after the function that started them has
  // returned.
  BflPolling(net::HttpClient client, std::string key, tools::FetchUrl polling, CancelFlag cancel,
             ImageServices services, std::function<void(Result<std::string>)> done)
      : client_(std::move(client)), key_(std::move(key)), polling_(std::move(polling)),
        cancel_(std::move(cancel)), services_(std::move(services)), done_(std::move(done)) {}

  // The attempt test and the stop check, then the wait before the next poll.
  void next_cycle() {
    // Counted before the poll, so 80 polls may run and the next pass times out.
    if (attempts_ >= kMaxPolls) {
      return finish(fail("Black Forest Labs: timed out waiting for the image"));
    }
    ++attempts_;
    // A stop is noticed only here. One that arrives during the wait takes effect on the next pass,
    // if the poll in between has not ended the job.
    if (is_cancelled(cancel_)) {
      return finish(fail(kStopped));
    }
    // Without a timer the polls follow at once, each nested in the call before it; the attempt
    // limit bounds the depth.
    if (!services_.after) {
      return poll();
    }
    // While waiting, this closure is what keeps the object alive. shared_from_this works only
    // because the object is created by make_shared.
    services_.after(services_.poll_interval, [self = shared_from_this()] { self->poll(); });
  }

private:
  void poll() {
    // Looked up at every poll: a name that did not resolve is a failed poll like any other,
    // while an address the guard refuses ends the generation.
    const OutsideClient poller =
        client_for_outside_url(client_.options(), polling_, services_.outside_addresses);
    if (poller.refused) {
      return finish(
          fail("Black Forest Labs: refused the polling address (" + poller.failure + ")"));
    }
    // No client and no refusal means the address could not be prepared this time. That becomes a
    // failed state and is counted below with the request failures.
    const Result<Json> state =
        poller.client ? poll_job(*poller.client, polling_, key_) : fail(poller.failure);
    if (!state) {
      if (++failures_ > kMaxPollFailuresInARow) {
        return finish(fail("Black Forest Labs: polling kept failing (" + state.error() + ")"));
      }
      return next_cycle();
    }
    // Only failures in a row count: four failures, one readable answer and four more failures do
    // not end the job.
    failures_ = 0;

    // A missing status, or one that is not text, becomes empty. It matches no case below and leads
    // to another poll.
    const std::string status = string_member(*state, "status").value_or("");
    if (status == "Ready") {
      // Calling find is valid here, since a "Ready" status can only have come from an object.
      const auto result = state->find("result");
      std::optional<std::string> sample;
      if (result != state->end()) {
        sample = string_member(*result, "sample");
      }
      if (!sample) {
        return finish(fail("Black Forest Labs: no image in result"));
      }
      // The outcome is the picture's address, not the picture; the callback downloads it.
      return finish(std::move(*sample));
    }
    // These end the job with the status as the reason. Any other status means it is still under
    // way.
    if (status == "Error" || status == "Request Moderated" || status == "Content Moderated") {
      return finish(fail("Black Forest Labs: " + status));
    }
    next_cycle();
  }

  // The callback is taken out before it is called, so a second call does nothing. The explicit
  // null is needed because a moved-from std::function has no defined content.
  void finish(Result<std::string> outcome) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) {
      done(std::move(outcome));
    }
  }

  const net::HttpClient client_;
  const std::string key_;
  const tools::FetchUrl polling_;
  const CancelFlag cancel_;
  const ImageServices services_;
  // Only this and the two counters change after construction. A new poll is arranged only once the
  // previous one has been handled, so polls never overlap and no lock is needed.
  std::function<void(Result<std::string>)> done_;
  std::int32_t attempts_ = 0;
  std::uint64_t failures_ = 0;
};

} // namespace

void generate_bfl_image(const net::HttpClient& client, const std::string& key,
                        const std::string& model, const std::string& prompt,
                        const CancelFlag& cancel, const ImageServices& services,
                        std::function<void(Result<std::string>)> done) {
  // The submission runs on the calling thread, so `done` may be called before this function
  // returns. After a successful submission it may come later, from a timer task.
  Result<tools::FetchUrl> polling = submit_bfl_job(client, key, model, prompt, services);
  if (!polling) {
    done(polling.failure());
    return;
  }
  std::make_shared<BflPolling>(client, key, std::move(polling).value(), cancel, services,
                               std::move(done))
      ->next_cycle();
}

Result<std::string> generate_ovh_image(const net::HttpClient& client, const std::string& key,
                                       const std::string& prompt, const CancelFlag& cancel,
                                       const ImageServices& services) {
  // The stop is checked once, before sending; a request already under way runs to its end.
  if (is_cancelled(cancel)) {
    return fail(kStopped);
  }
  const Json body = {{"prompt", prompt}};
  net::HttpResult<net::HttpResponse> response =
      client.send(net::HttpRequest::post(services.ovh_url, json::write_compact(body))
                      .header("Content-Type", "application/json")
                      .header("Authorization", "Bearer " + key)
                      .header("Accept", "application/octet-stream"));
  if (!response) {
    return response.error().failure();
  }
  if (!response->is_success()) {
    return fail(status_failure("OVHcloud", *response, key));
  }
  // The request accepts "application/octet-stream", and a reply labelled so would give a data URL
  // that does not say it is a picture. Such a type is replaced with "image/jpeg".
  const std::string media_type = media_type_of(response->header("Content-Type"), "image/jpeg",
                                               /*image_only=*/true);
  net::HttpResult<std::string> bytes = response->read_all();
  if (!bytes) {
    return bytes.error().failure();
  }
  return data_url(media_type, *bytes);
}

Result<std::string> generate_custom_image(const net::HttpClient& client,
                                          const std::string& endpoint, const std::string& model,
                                          const std::string& prompt,
                                          const ImageServices& services) {
  Json body = {
      {"n", 1}, {"prompt", prompt}, {"response_format", "b64_json"}, {"size", "1024x1024"}};
  // Without a model the member is left out altogether, not sent empty, which leaves the choice to
  // the endpoint.
  if (!model.empty()) {
    body["model"] = model;
  }
  net::HttpRequest request = net::HttpRequest::post(endpoint, json::write_compact(body))
                                 .header("Content-Type", "application/json");
  // A token that cannot be read is the same as none: the endpoint may not need one.
  std::string token;
  if (Result<Secrets> secrets = load_secrets()) {
    token = non_empty_trimmed(secrets->image_token).value_or("");
  }
  if (!token.empty()) {
    request.header("Authorization", "Bearer " + token);
  }
  // The token goes along so that an error body repeating it is redacted.
  Result<Json> reply = json_answer(client, request, "Image endpoint", token);
  if (!reply) {
    return reply.failure();
  }

  // The shapes are tried in turn, each only when those before gave nothing: "b64_json" then "url"
  // in the first element of "data", the first text in "images", and last a plain "image".
  std::optional<std::string> candidate;
  if (const Json* first = first_element(*reply, "data")) {
    candidate = string_member(*first, "b64_json");
    if (!candidate) {
      candidate = string_member(*first, "url");
    }
  }
  if (!candidate) {
    if (const Json* first = first_element(*reply, "images"); first && first->is_string()) {
      candidate = first->get<std::string>();
    }
  }
  if (!candidate) {
    candidate = string_member(*reply, "image");
  }
  if (!candidate) {
    return fail("Image endpoint returned an unrecognized response.");
  }

  // Already a data URL, so it is handed on unchanged with the type it names.
  if (candidate->size() >= 5 && candidate->starts_with("data:")) {
    return std::move(*candidate);
  }
  if (candidate->size() >= 4 && candidate->starts_with("http")) {
    // The user chose the endpoint, so a download from a local or private address is
    // accepted only when the endpoint itself is on one; plain http stays possible.
    AddressRules rules = services.outside_addresses;
    // `rules` is a copy, so the wider permissions hold for this one download and not for the
    // shared services.
    rules.allow_http = true;
    rules.allow_non_public = rules.allow_non_public || names_non_public_host(endpoint, rules);
    return download_outside(client, *candidate, rules, "Image endpoint");
  }
  // What is left is taken as bare base64 and labelled PNG. The answer {"images":["aGk="]} ends up
  // as "data:image/png;base64,aGk=".
  return "data:image/png;base64," + *candidate;
}

// Sends to the address as given, with the caller's client. The address rules and the redirect loop
// are part of download_outside, not of this function.
Result<std::string> fetch_image_data_url(const net::HttpClient& client, const std::string& url) {
  net::HttpResult<net::HttpResponse> response = client.send(net::HttpRequest::get(url));
  if (!response) {
    return response.error().failure();
  }
  return image_data_url_of(*response);
}

namespace {

// One generation from its registration to its answer. Whatever ends it (a picture, a
// failure, a stop) goes through `finish`, which ends the registration before answering.
struct Generation {
  // Optional so that `finish` can end the registration at a chosen moment instead of when the last
  // owner lets go.
  std::optional<CancelGuard> guard;
  ImageDone done;
  ImageUsageRecorder record_usage;

  void finish(Result<GeneratedImage> outcome) {
    // Must come before the answer: code run by the callback then finds the request no longer
    // registered. Emptying `done` first makes a second call harmless.
    guard.reset();
    ImageDone answer = std::move(done);
    done = nullptr;
    if (answer) {
      answer(std::move(outcome));
    }
  }

  // Records the picture (only a picture is ever recorded) and answers with it.
  void deliver(Result<std::string> image, std::string_view provider, std::string_view price_key,
               std::string label) {
    // A failure leaves before the recorder is reached, and an unset recorder is skipped without
    // affecting the answer.
    if (!image) {
      return finish(image.failure());
    }
    if (record_usage) {
      record_usage(provider, price_key, 1);
    }
    finish(GeneratedImage{std::move(image).value(), std::move(label)});
  }
};

} // namespace

void run_image_generation(const AppHandle& app, Cancellations& cancellations,
                          const std::string& prompt, const std::optional<std::string>& request_id,
                          const ImageServices& services, ImageDone done) {
  // Nothing is registered yet, so this failure answers directly and not through a Generation.
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    done(settings.failure());
    return;
  }
  CancelFlag cancel;
  if (request_id) {
    cancel = cancellations.cancel_flag(*request_id);
  }
  // Shared because the Black Forest Labs callback may run after this function has returned, and it
  // must still hold the registration and the answer.
  auto generation = std::make_shared<Generation>();
  generation->guard.emplace(cancellations, request_id);
  generation->done = std::move(done);
  generation->record_usage = services.record_usage;

  Result<net::HttpClient> built = net::HttpClient::create(services.http_options);
  // A client that cannot be built is replaced by a default-made one, so the provider's own checks,
  // such as a missing key, are still reached.
  const net::HttpClient client = built ? std::move(built).value() : net::HttpClient();

  // Trimmed before the choice, so an address of spaces alone counts as none and does not select
  // the custom endpoint.
  const std::string endpoint = trim(settings->image_url);
  switch (choose_provider(trim(settings->image_provider), endpoint)) {
  case Provider::bfl: {
    Result<Secrets> secrets = load_secrets();
    // Secrets that cannot be read count as an empty key and give the same message as one never
    // entered.
    const std::string key = secrets ? trim(secrets->bfl_key) : std::string();
    if (key.empty()) {
      return generation->finish(
          fail("No Black Forest Labs API key set — add one in Settings → Image generation."));
    }
    const std::string model = non_empty_trimmed(settings->bfl_model).value_or(kDefaultBflModel);
    // Captures copies, since the locals here may be gone when it runs. It receives the address,
    // downloads the picture under the same address rules as the polls and delivers it, with the
    // model as both price key and part of the label.
    generate_bfl_image(client, key, model, prompt, cancel, services,
                       [generation, client, model,
                        rules = services.outside_addresses](Result<std::string> sample) {
                         if (!sample) {
                           return generation->finish(sample.failure());
                         }
                         generation->deliver(
                             download_outside(client, *sample, rules, "Black Forest Labs"), "bfl",
                             model, std::string("Black Forest Labs") + kDot + model);
                       });
    return;
  }
  case Provider::ovh: {
    Result<Secrets> secrets = load_secrets();
    const std::optional<std::string> key =
        secrets ? non_empty_trimmed(secrets->ovh_key) : std::nullopt;
    if (!key) {
      return generation->finish(
          fail("No OVHcloud API key set — add one in Settings → Image generation."));
    }
    // Runs to the end on the calling thread. The price key is fixed, as no model is chosen for
    // this service.
    return generation->deliver(generate_ovh_image(client, *key, prompt, cancel, services), "ovh",
                               "ovh-sdxl", std::string("OVHcloud") + kDot + "SDXL");
  }
  case Provider::custom: {
    // Reached when the provider is set to "custom" but the address is blank.
    if (endpoint.empty()) {
      return generation->finish(
          fail("No image endpoint set — add one in Settings → Image generation."));
    }
    const std::string model = trim(settings->image_model);
    // Usage is recorded under "custom" whatever the model. The model only changes the label:
    // "Custom · name" when there is one, "Custom endpoint" otherwise.
    return generation->deliver(
        generate_custom_image(client, endpoint, model, prompt, services), "custom", "custom",
        model.empty() ? std::string("Custom endpoint") : std::string("Custom") + kDot + model);
  }
  }
}

// The returned body owns its services and can serve many calls; a caller may pass its own
// requests, limits and timer in them.
DeferredBody generate_image_body(ImageServices services) {
  return [services = std::move(services)](const CommandArgs& args, CommandEnv& env,
                                          CommandReply reply) {
    // Copied for each call, so a timer bound to this call's runtime does not stay in the services
    // shared by later calls.
    ImageServices call = services;
    if (!call.after) {
      // The wait between two polls is a timer of the runtime's: no worker sleeps through it.
      TaskRuntime& runtime = env.runtime;
      call.after = [&runtime](std::chrono::milliseconds delay, std::function<void()> next) {
        runtime.spawn_after(delay, std::move(next));
      };
    }
    run_image_generation(*env.app, env.cancellations, args.string("prompt"),
                         args.optional_string("requestId"), call,
                         [reply = std::move(reply)](Result<GeneratedImage> generated) {
                           if (!generated) {
                             return reply(generated.failure());
                           }
                           reply(json::encode(*generated));
                         });
  };
}

void generate_image_command(const CommandArgs& args, CommandEnv& env, CommandReply reply) {
  // Built on the first call and shared by later ones; the language makes this initialisation safe
  // when several threads arrive at once.
  static const DeferredBody body = generate_image_body(default_image_services());
  body(args, env, std::move(reply));
}

} // namespace quenbrix::images

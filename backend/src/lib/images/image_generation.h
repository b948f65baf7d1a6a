#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cancel/cancellations.h"
#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "images/outside_address.h"
#include "net/http_client.h"
#include "json/strict_reader.h"

// One image from the provider chosen in the image settings: Black Forest Labs FLUX
// (submit, then poll), OVHcloud AI Endpoints SDXL (one request answering the picture) or a
// custom OpenAI-style endpoint. The page gets the picture as a data URL.
namespace quenbrix::images {

struct GeneratedImage {
  // "data:{media type};base64,{bytes}"
  std::string image;
  // Names the provider and the model, for the page to show.
  std::string model;
};

inline constexpr const char* kBflBase = "https://api.eu.bfl.ai/v1";
inline constexpr const char* kOvhUrl =
    "https://stable-diffusion-xl.endpoints.kepler.ai.cloud.ovh.net/api/text2image";
inline constexpr const char* kDefaultBflModel = "flux-pro-1.1";

using ImageUsageRecorder =
    std::function<void(std::string_view provider, std::string_view price_key, std::uint64_t)>;

// What a generation needs from outside. The command uses the real services; tests point
// the fixed addresses at local servers and shorten the waits.
struct ImageServices {
  // Black Forest Labs API base; the model's name is appended as the last path segment.
  std::string bfl_base = kBflBase;
  std::string ovh_url = kOvhUrl;
  // 15 s to connect, 300 s of silence at most, no overall limit.
  net::HttpClientOptions http_options;
  // Between two Black Forest Labs polls.
  std::chrono::milliseconds poll_interval{1500};
  // Runs `next` once `delay` has passed, without holding the calling thread: the command
  // uses the runtime's timers. Without it the next poll runs at once.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> next)> after;
  // Which polling and download addresses an answer may send us to.
  AddressRules outside_addresses;
  ImageUsageRecorder record_usage;
};

ImageServices default_image_services();

// The trimmed text, or none when nothing is left.
std::optional<std::string> non_empty_trimmed(std::string_view text);

// The media type a download is labelled with: the Content-Type value whole when it is
// printable ASCII (tabs allowed), else `fallback`. With `image_only`, also only when it
// begins with "image/".
std::string media_type_of(const std::optional<std::string>& content_type, std::string_view fallback,
                          bool image_only);

// Submits the job (on the calling thread) and polls until the picture is ready, waiting
// between polls through `services.after`; `done` gets the picture's download address, on
// whichever thread ran the last poll.
void generate_bfl_image(const net::HttpClient& client, const std::string& key,
                        const std::string& model, const std::string& prompt,
                        const CancelFlag& cancel, const ImageServices& services,
                        std::function<void(Result<std::string>)> done);

Result<std::string> generate_ovh_image(const net::HttpClient& client, const std::string& key,
                                       const std::string& prompt, const CancelFlag& cancel,
                                       const ImageServices& services);

// `model` is the trimmed model setting, or empty.
Result<std::string> generate_custom_image(const net::HttpClient& client,
                                          const std::string& endpoint, const std::string& model,
                                          const std::string& prompt, const ImageServices& services);

// Downloads the picture at `url` (no headers of ours) as a data URL.
Result<std::string> fetch_image_data_url(const net::HttpClient& client, const std::string& url);

using ImageDone = std::function<void(Result<GeneratedImage>)>;

// The generation behind the command. `done` is called once, after the request id's entry is
// removed: at once for OVHcloud and custom endpoints and for failures before any request,
// later, from a poll's task, for Black Forest Labs. The settings are read before it returns.
void run_image_generation(const AppHandle& app, Cancellations& cancellations,
                          const std::string& prompt, const std::optional<std::string>& request_id,
                          const ImageServices& services, ImageDone done);

// The command's body over the given services; without `after`, the runtime's timers wait.
DeferredBody generate_image_body(ImageServices services);
void generate_image_command(const CommandArgs& args, CommandEnv& env, CommandReply reply);

} // namespace quenbrix::images

template <> struct quenbrix::json::RecordTraits<quenbrix::images::GeneratedImage> {
  static const RecordSchema<quenbrix::images::GeneratedImage>& schema();
};

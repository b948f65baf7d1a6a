/*
 * Answers the page's requests for its own address scheme out of the assets built into the program.
 * WebKit calls serve for each such request: it checks the address and the method, looks the path
 * up in the manifest, has plain_bytes unpack the asset and hands the result to WebKit as a memory
 * stream with its headers. Each request ends in exactly one finish call, with either a response or
 * an error.
 */
#include "asset_scheme.h"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <memory>

#include "glib_ptr.h"

namespace quenbrix::linux_shell {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& manifest = *static_cast<const AppManifest*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || origin_of(uri) != kAppOrigin ||
      (method != nullptr && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0)) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not served");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = find_asset(manifest.assets, path != nullptr ? path : "/");
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such asset");
    return;
  }
  Result<std::string> bytes = plain_bytes(*asset);
  if (!bytes) {
    finish_with_error(request, G_IO_ERROR_INVALID_DATA, bytes.error().c_str());
    return;
  }
  const gsize size = bytes->size();
  // The string gets its final place on the heap before data() is taken, since a short string keeps
  // its characters inside the object and moving it later would leave the pointer dangling. GBytes
  // then uses the characters without a copy and deletes the string through the free function, so
  // `owned` must let go of it.
  auto owned = std::make_unique<std::string>(std::move(bytes).value());
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), size,
      [](gpointer text) { std::unique_ptr<std::string>(static_cast<std::string*>(text)).reset(); },
      owned.get());
  owned.release();
  // The stream holds a reference of its own to the bytes, so the local one can be dropped at once.
  auto stream = adopt(g_memory_input_stream_new_from_bytes(body));
  g_bytes_unref(body);

  const std::string type(content_type_of(asset->key));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              manifest.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_asset_scheme(WebKitWebContext* context, const AppManifest& manifest) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure, CORS-capable origin of its own: module scripts, 'self' and local storage
  // work as they do for a web origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // WebKit keeps only the address of the manifest and serve reads it on each request, so the
  // manifest must outlive the context. The cast just fits the untyped parameter; serve reads it as
  // const again.
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve,
                                         const_cast<AppManifest*>(&manifest), nullptr);
}

Result<std::string> plain_bytes(const EmbeddedAsset& asset) {
  if (!asset.compressed) {
    return std::string(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
  }
  std::string plain(asset.plain_size, '\0');
  // `size` goes in as the room available and comes back as the bytes written. With a plain_size of
  // 1000, a stream that unpacks to 990 bytes succeeds with `size` 990 and is still refused below;
  // one that needs more than 1000 fails in the decoder.
  std::size_t size = plain.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.bytes.size(), asset.bytes.data(), &size, reinterpret_cast<uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
    return fail("the embedded asset " + std::string(asset.key) + " is damaged");
  }
  return plain;
}

std::string origin_of(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) {
    return "";
  }
  std::string origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && host[0] != '\0') {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
    if (g_uri_get_port(parsed) > 0) {
      origin += ":" + std::to_string(g_uri_get_port(parsed));
    }
  }
  g_uri_unref(parsed);
  return origin;
}

} // namespace quenbrix::linux_shell

// The two request shapes every service operation is made of. Internal to the services.
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarn-api-client/client.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/services.h"

namespace api::call {

// JSON is a request body holding `record` in its wire form.
template <class T>
Body JSON(const T& record) {
  return Body(std::in_place_type<nlohmann::json>, codec::Encode(record));
}

// EmptyObject is the body "{}" that some reads carry.
inline Body EmptyObject() { return Body(std::in_place_type<nlohmann::json>, nlohmann::json::object()); }

// Send makes a request whose answer is not read.
inline Reply Send(Client& client, std::string_view method, std::string_view path, Body body = {},
                  const Params& params = {}) {
  return client.MakeRequest(method, path, params, std::move(body), std::monostate{});
}

// Fetch makes a request and decodes its JSON answer as T. A decoding error is the status only
// when the request itself succeeded.
template <class T>
Answer<T> Fetch(Client& client, std::string_view method, std::string_view path, Body body = {},
                const Params& params = {}) {
  nlohmann::json answer;
  Answer<T> out{client.MakeRequest(method, path, params, std::move(body), &answer)};
  if (auto value = Decode<T>(answer)) {
    out.value = std::move(*value);
  } else if (out.status) {
    out.status = base::Err(value.error());
  }
  return out;
}

}  // namespace api::call

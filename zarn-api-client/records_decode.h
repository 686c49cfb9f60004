// Decode: an API record read from JSON as an error value instead of a DecodeError. Kept apart
// from the codec so that the codec builds without the result type (e.g. in fuzz targets).
#pragma once

#include <nlohmann/json.hpp>

#include "zarn-api-client/records_codec.h"
#include "zarn-core/base/result.h"

namespace api {

// Decode reads a value of type T (a record, or a list or map of them) from `j`; null gives the
// default value. The error names the offending key: "json: data[0].id: expected ...".
template <class T>
base::Result<T> Decode(const nlohmann::json& j) {
  T out{};
  if (j.is_null()) return out;
  try {
    codec::DecodeInto(j, out);
  } catch (const DecodeError& e) {
    return base::Err(e.what());
  }
  return out;
}

}  // namespace api

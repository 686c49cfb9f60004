# cmake -DINPUT=<PEM bundle> -DOUTPUT=<.cpp> -P embed_ca_bundle.cmake
# Writes the definition of xnet::EmbeddedRootCertificates() holding the bundle's text.
file(READ "${INPUT}" pem)
if(pem STREQUAL "" OR pem MATCHES "\\)pem\"")
  message(FATAL_ERROR "unusable CA bundle ${INPUT}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}.\n"
  "#include \"zarn-xnet/ca_bundle.h\"\n\n"
  "namespace xnet {\n\n"
  "std::string_view EmbeddedRootCertificates() {\n"
  "  static constexpr std::string_view kBundle = R\"pem(${pem})pem\";\n"
  "  return kBundle;\n"
  "}\n\n"
  "}  // namespace xnet\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

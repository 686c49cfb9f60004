/*
 * Works out which TCP addresses a process listens on from the text of socket tables.
 * ParseSocketTable splits the text into rows and drops those too short to hold an inode.
 * ListeningAddresses then looks up inode numbers, in the form SocketInode extracts from descriptor
 * links, among the listening rows and passes the local address of each unique match to
 * ParseTcpAddress. Its rows must hold at least ten fields, as those from ParseSocketTable do,
 * because it indexes them directly. No state is kept between calls.
 */
#include "zarn-agents/common/proc_sockets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"
#include "zarn-xnet/address.h"

namespace common {

namespace {

// The fields of a socket table row that are used.
constexpr size_t kLocalAddressField = 1;
constexpr size_t kStateField = 3;
constexpr size_t kInodeField = 9;
constexpr std::string_view kListenState = "0A";

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    // A run of separators counts as one, so column padding yields no empty fields, and trailing
    // blanks end the loop through the npos test.
    i = line.find_first_not_of(" \t\r\v\f", i);
    if (i == std::string_view::npos) break;
    // The last field has no separator after it; min turns that npos into the line's end, which
    // also ends the loop.
    size_t end = std::min(line.find_first_of(" \t\r\v\f", i), line.size());
    fields.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

// An empty string passes too, so the caller has to check the length as well.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::vector<SocketRow> ParseSocketTable(std::string_view text, std::string_view path) {
  std::vector<SocketRow> rows;
  std::string_view header;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is still parsed, and a final newline adds no empty line
    // because the loop stops once the text is used up.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (++line_number == 1) {
      header = line;
      continue;
    }
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() > kInodeField) {
      rows.push_back(std::move(fields));
      continue;
    }
    // all_of is true for no fields at all, so blank lines are skipped here as well.
    if (fields.size() < 3 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f == "0"; })) {
      continue;
    }
    logging::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, line_number, base::Quote(line),
                   base::FormatList(fields), base::Quote(header),
                   fmt::format("expected more than {} fields, got {}", kInodeField, fields.size()));
  }
  return rows;
}

base::Result<std::string> ParseTcpAddress(std::string_view field) {
  size_t colon = field.find(':');
  std::string_view hex_ip = field.substr(0, colon);
  std::string_view hex_port = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
  // 8 digits are IPv4 and 32 are IPv6. These checks are why the from_chars results below go
  // unexamined, and four port digits keep the port within 65535.
  if ((hex_ip.size() != 8 && hex_ip.size() != 32) || !IsHex(hex_ip) || hex_port.size() != 4 || !IsHex(hex_port)) {
    return base::Err(fmt::format("bad TCP address {}", base::Quote(field)));
  }
  // The kernel prints each 32-bit word of the address in host (little-endian) byte order.
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < hex_ip.size() / 2; ++i) {
    uint8_t b = 0;
    std::from_chars(hex_ip.data() + 2 * i, hex_ip.data() + 2 * i + 2, b, 16);
    // Reverses the bytes inside each group of four and leaves the groups in order. For 0100007F, i
    // = 0 puts 01 at index 3 and i = 3 puts 7F at index 0, which reads 127.0.0.1.
    bytes[i / 4 * 4 + 3 - i % 4] = b;
  }
  unsigned port = 0;
  std::from_chars(hex_port.data(), hex_port.end(), port, 16);
  char ip[INET6_ADDRSTRLEN] = {};
  if (hex_ip.size() == 8) {
    inet_ntop(AF_INET, bytes, ip, sizeof ip);
    return fmt::format("{}:{}", ip, port);
  }
  inet_ntop(AF_INET6, bytes, ip, sizeof ip);
  // Normalised like every other bind text, so an IPv4-mapped address reads as IPv4.
  return xnet::GetBindStr(fmt::format("[{}]:{}", ip, port));
}

std::optional<uint64_t> SocketInode(std::string_view link_target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link_target.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = link_target.substr(kPrefix.size());
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.end(), inode);
  // Missing digits or a value beyond 64 bits set ec. The end test must come before *end, or a
  // target without its closing bracket would be read past its end.
  if (ec != std::errc() || end == rest.end() || *end != ']') return std::nullopt;
  return inode;
}

std::vector<std::string> ListeningAddresses(int pid, const std::vector<SocketRow>& rows,
                                            const std::vector<uint64_t>& inodes) {
  std::vector<std::string> addresses;
  for (uint64_t inode : inodes) {
    const std::string inode_text = std::to_string(inode);
    const SocketRow* match = nullptr;
    // Matches are counted over all rows instead of stopping at the first, since an inode found
    // twice must be told from one found once.
    int matches = 0;
    for (const SocketRow& row : rows) {
      if (row[kStateField] == kListenState && row[kInodeField] == inode_text) {
        match = &row;
        ++matches;
      }
    }
    logging::Debugf("GLS pid {} has {} sockets matching inode {}", pid, matches, inode_text);
    if (matches != 1) continue;
    base::Result<std::string> address = ParseTcpAddress((*match)[kLocalAddressField]);
    if (!address) {
      logging::Debugf("GLS error parsing TCP address: {}", address.error().Message());
      logging::Warnf("pid {} error parsing TCP address: {}", pid, address.error().Message());
      continue;
    }
    logging::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode_text, *address);
    addresses.push_back(*std::move(address));
  }
  // unique only removes neighbours, so the sort has to come first. Two inodes listening on the
  // same address then give one entry, and the result does not depend on the order of the inodes.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace common

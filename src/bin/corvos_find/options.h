// The finder's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/udp_socket.h"
#include "bin/corvos_find/writers.h"

namespace corvos::find {

enum class OutputFormat { table, json, csv };

struct FindOptions {
  std::chrono::milliseconds timeout{3000};   // how long to listen (not with watch)
  std::optional<std::string> interface_name; // probe and listen on this one only
  OutputFormat format = OutputFormat::table;
  bool watch = false;
  std::chrono::milliseconds interval{30000};     // between probes under watch
  std::chrono::milliseconds gone_after{180000};  // silence before "gone"
  bool probe = true;
  bool verbose = false;
  // --serve: the address to serve HTTP on (runs as --watch does).
  std::optional<Ipv4Endpoint> serve;
  // The table's and CSV's columns, in order (-o); nothing: the defaults.
  std::optional<std::vector<Column>> columns;
  bool wide = false;  // never fit the table to the terminal
};

// --help or --version: the text for standard output, exit status 0.
struct ShowText {
  std::string text;
};
// A usage error: the message for standard error, exit status 2.
struct UsageError {
  std::string message;
};

using ParsedFindOptions = std::variant<FindOptions, ShowText, UsageError>;

// Parses the arguments after the program name. Never throws.
ParsedFindOptions parse_find_options(const std::vector<std::string>& args);

}  // namespace corvos::find

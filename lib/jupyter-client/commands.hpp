// The requests a client sends to a kernel on its shell or control channel,
// and their wire form (header, "{}" parent header and metadata, content).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "jupyter-client/signatures.hpp"
#include "jupyter-client/wire.hpp"

namespace jupyter_client {

enum class DetailLevel { Zero, One };

namespace history {
struct Tail {
  uint64_t n = 0;
};
struct Range {
  int64_t session = 0;
  uint64_t start = 0;
  uint64_t stop = 0;
};
struct Search {
  std::string pattern;
};
}  // namespace history
using HistoryAccessType = std::variant<history::Tail, history::Range, history::Search>;

namespace command {
struct KernelInfo {};
struct Interrupt {};
struct Execute {
  std::string code;
  bool silent = false;
  bool store_history = true;
  std::map<std::string, std::string> user_expressions;
  bool allow_stdin = true;
  bool stop_on_error = false;
};
struct Inspect {
  std::string code;
  uint64_t cursor_pos = 0;
  DetailLevel detail_level = DetailLevel::Zero;
};
struct Complete {
  std::string code;
  uint64_t cursor_pos = 0;
};
struct History {
  bool output = false;
  bool raw = false;
  HistoryAccessType hist_access_type;
  bool unique = false;
};
struct IsComplete {
  std::string code;
};
struct Shutdown {
  bool restart = false;
};
struct CommInfo {
  std::optional<std::string> target_name;
};
}  // namespace command

using Command = std::variant<command::KernelInfo, command::Interrupt, command::Execute, command::Inspect,
                             command::Complete, command::History, command::IsComplete, command::Shutdown,
                             command::CommInfo>;

const char* msg_type(const Command& command);
// The content object as compact JSON.
std::string content_json(const Command& command);
// The request as a message signed later with `signer`; msg_id is used unchanged.
veltrane::Result<WireMessage> into_wire(Command command, Signer signer, std::string msg_id);

// Diagnostic form: KernelInfo, Complete { code: "import o", cursor_pos: 8 }.
std::string debug(const Command& command);

}  // namespace jupyter_client

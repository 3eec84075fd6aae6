#include "requests.hpp"

#include <utility>

#include "chdb_lib/lib.hpp"

namespace kestrun {

Requests::Requests(int fd) : pipe_(veltrane::process::Fd(fd)), lines_(pipe_) {}

Requests::~Requests() { (void)pipe_.release(); }

bool Requests::next(std::string& line) {
  if (!taken_.empty()) {
    line = std::move(taken_.front().line);
    if (taken_.front().cancels) cancels_.erase(cancels_.find(*taken_.front().cancels));
    taken_.pop_front();
    return true;
  }
  return read(line);
}

void Requests::take_buffered() {
  while (auto line = lines_.take_line()) keep(std::move(*line));
}

bool Requests::take_arrived() {
  if (ended_) return false;
  auto n = lines_.fill();
  take_buffered();
  // The end itself is met by `next` in turn, after the lines kept.
  return n && *n > 0;
}

void Requests::keep(std::string line) {
  Taken t{std::move(line), std::nullopt};
  if (auto parsed = chdb_lib::parse_request(t.line)) {
    if (auto* cancel = std::get_if<chdb_lib::request::Cancel>(&parsed->data)) {
      t.cancels = cancel->id;
      cancels_.insert(cancel->id);
    }
  }
  taken_.push_back(std::move(t));
}

bool Requests::read(std::string& line) {
  if (ended_) return false;
  auto got = lines_.next_line();
  if (!got || !*got) {
    ended_ = true;
    return false;
  }
  line = std::move(**got);
  return true;
}

}  // namespace kestrun

// A pipe end read from coroutines on the run time: a read takes the bytes
// already there at once, or waits for the descriptor to become readable
// without holding a thread and resumes on the thread that saw them arrive.
// One read at a time.
//
//   process::AsyncPipeReader out(child.take_stdout());
//   auto n = co_await out.read(buf, sizeof buf);   // Result<size_t>, 0 at end
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/process/pipe.hpp"
#include "core/result.hpp"

namespace veltrane::process {

class AsyncPipeReader {
 public:
  // Takes the pipe end; it is closed with the reader.
  explicit AsyncPipeReader(PipeReader pipe);
  AsyncPipeReader(AsyncPipeReader&&) noexcept;
  AsyncPipeReader& operator=(AsyncPipeReader&&) noexcept;
  ~AsyncPipeReader();

  // At most `len` bytes into `buf`; 0 at the end of the stream.
  boost::asio::awaitable<Result<size_t>> read(char* buf, size_t len);

 private:
  struct Descriptor;
  std::unique_ptr<Descriptor> d_;
};

}  // namespace veltrane::process

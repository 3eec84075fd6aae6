#include "core/process/async_pipe_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/runtime.hpp"

namespace veltrane::process {

namespace {
constexpr unsigned kReadsBetweenYields = 16;
}  // namespace

struct AsyncPipeReader::Descriptor {
  explicit Descriptor(int fd) : stream(runtime::executor(), fd) { stream.non_blocking(true); }
  boost::asio::posix::stream_descriptor stream;
  unsigned reads_without_wait = 0;
};

AsyncPipeReader::AsyncPipeReader(PipeReader pipe) {
  if (!pipe.is_open()) return;
  Fd fd(pipe.release());
  try {
    d_ = std::make_unique<Descriptor>(fd.get());
    (void)fd.release();  // the stream's now
  } catch (const boost::system::system_error&) {
    // Not one the run time can wait on: every read fails.
  }
}

AsyncPipeReader::AsyncPipeReader(AsyncPipeReader&&) noexcept = default;
AsyncPipeReader& AsyncPipeReader::operator=(AsyncPipeReader&&) noexcept = default;
AsyncPipeReader::~AsyncPipeReader() = default;

boost::asio::awaitable<Result<size_t>> AsyncPipeReader::read(char* buf, size_t len) {
  if (!d_ || !d_->stream.is_open()) co_return Error(IoError::from_errno(EBADF));
  for (;;) {
    // Bytes already there are taken at once, on this thread: a stream of
    // output goes on without a trip through the pool's queue for each read.
    // Now and then the task still yields, so a long stream never holds one
    // thread for its whole length.
    if (++d_->reads_without_wait % kReadsBetweenYields == 0) {
      co_await boost::asio::defer(d_->stream.get_executor(), boost::asio::use_awaitable);
    }
    boost::system::error_code ec;
    const size_t n = d_->stream.read_some(boost::asio::buffer(buf, len), ec);
    if (!ec) co_return n;
    if (ec == boost::asio::error::eof) co_return size_t{0};
    if (ec == boost::asio::error::interrupted) continue;
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      co_return Error(IoError::from_errno(ec.value()));
    }
    d_->reads_without_wait = 0;
    auto [waited] = co_await d_->stream.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return Error(IoError::from_errno(waited.value()));
  }
}

}  // namespace veltrane::process

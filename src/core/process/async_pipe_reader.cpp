#include "core/process/async_pipe_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/runtime.hpp"

namespace veltrane::process {

struct AsyncPipeReader::Descriptor {
  explicit Descriptor(int fd) : stream(runtime::executor(), fd) {}
  boost::asio::posix::stream_descriptor stream;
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
  auto [ec, n] = co_await d_->stream.async_read_some(boost::asio::buffer(buf, len),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::eof) co_return size_t{0};
  if (ec) co_return Error(IoError::from_errno(ec.value()));
  co_return n;
}

}  // namespace veltrane::process

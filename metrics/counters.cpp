#include "metrics/counters.h"

#include <cerrno>

namespace qg::metrics {

static_assert(std::size(kRequestBoundsNs) <= kMaxBuckets &&
              std::size(kDialBoundsNs) <= kMaxBuckets);

std::string_view label(Outcome o) {
  switch (o) {
    case Outcome::Forwarded:
      return "forwarded";
    case Outcome::SourceRefused:
      return "source_refused";
    case Outcome::InvalidToken:
      return "invalid_token";
    case Outcome::InvalidNetstring:
      return "invalid_netstring";
    case Outcome::InvalidHeaders:
      return "invalid_headers";
    case Outcome::InvalidContentLength:
      return "invalid_content_length";
    case Outcome::BodyTooLarge:
      return "body_too_large";
    case Outcome::ShortBody:
      return "short_body";
    case Outcome::ReadTimeout:
      return "read_timeout";
    case Outcome::BuildFailed:
      return "build_failed";
    case Outcome::DialFailed:
      return "dial_failed";
    case Outcome::DialTimeout:
      return "dial_timeout";
    case Outcome::UpstreamWriteFailed:
      return "upstream_write_failed";
    case Outcome::CopyUpstreamError:
      return "copy_upstream_error";
    case Outcome::CopyUpstreamTimeout:
      return "copy_upstream_timeout";
    case Outcome::CopyClientError:
      return "copy_client_error";
    case Outcome::CopyClientTimeout:
      return "copy_client_timeout";
    case Outcome::ConnectionError:
      return "connection_error";
  }
  return "unknown";
}

std::string_view label(PauseCause c) {
  switch (c) {
    case PauseCause::Descriptors:
      return "descriptors";
    case PauseCause::Memory:
      return "memory";
    case PauseCause::Listener:
      return "listener";
    case PauseCause::Watch:
      return "watch";
  }
  return "unknown";
}

PauseCause pauseCauseOf(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return PauseCause::Descriptors;
    case ENOMEM:
    case ENOBUFS:
      return PauseCause::Memory;
    default:
      return PauseCause::Listener;
  }
}

}  // namespace qg::metrics

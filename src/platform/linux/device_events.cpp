// SPDX-License-Identifier: Apache-2.0
// Device-change notifications on Linux: kernel uevents over netlink (only the kernel's own
// messages are believed) for SCSI generic nodes, inotify on the virtual token directory for
// token sockets, and an eventfd for cancellation, all behind one poll.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cable/vcable.h"
#include "platform/device_events.h"
#include "platform/linux/cdrom_sources.h"
#include "platform/settings.h"

namespace zq5::platform {
namespace {

// Owns one descriptor; -1 stands for none. Copying is deleted because two owners would close the
// same number twice, the second time perhaps after the kernel had given it to another file.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  // Takes over the new descriptor and closes the old one, if there was one. Filling an empty
  // holder makes no system call, so errno from a failed creation is still intact for errno_text().
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Must run straight after the failing call: any later system call, a close() included, may replace
// errno.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The text of the virtual token whose socket has that name, as discovery builds it; empty when
// discovery would not list it (no info file, not this user's, not a SCSI token).
std::string virtual_token_text(const std::string& directory, std::string_view socket_name) {
  for (const cdrom_interface& item : list_virtual_tokens(directory)) {
    // The leading slash makes the whole name match: "a.sock" must not be satisfied by a locator
    // that ends in "/ba.sock".
    if (item.locator.ends_with("/" + std::string(socket_name))) return item.interface_text;
  }
  return {};
}

// Scans sysfs afresh, so the text is the one discovery gives. The node is a bare name such as
// "sg2"; an empty one gives "/dev/", which matches no device.
std::string scsi_generic_text(std::string_view node) {
  for (const cdrom_interface& item : list_scsi_generic_cdroms("/sys")) {
    if (item.locator == "/dev/" + std::string(node)) return item.interface_text;
  }
  return {};
}

// The value of KEY= among the zero-separated fields of a uevent; empty when absent.
std::string_view uevent_field(std::string_view message, std::string_view key) {
  while (!message.empty()) {
    // The last field may lack its terminating zero, in which case the end of the message ends it.
    // In "ACTION=add\0DEVNAME=sg2" a search for DEVNAME drops 11 characters, then takes the
    // remaining 11 as the last item and returns "sg2".
    const std::size_t end = std::min(message.find('\0'), message.size());
    const std::string_view item = message.substr(0, end);
    // The size test comes first so that item[key.size()] exists, and the '=' test keeps a longer
    // key with the same beginning from matching.
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
    message.remove_prefix(std::min(end + 1, message.size()));
  }
  return {};
}

// One thread waits while others may call cancel(), which touches nothing but the eventfd; the
// remaining members have no lock and belong to the waiting side. open() must succeed before wait()
// is used. Each wait polls the descriptors, and the readers drain whichever became ready into the
// caller's vector.
class linux_device_events final : public device_events {
 public:
  bool open(std::string& problem) {
    cancel_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancel_.get() < 0) {
      problem = errno_text("cannot make the cancellation event");
      return false;
    }
    inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify_.get() < 0) {
      problem = errno_text("cannot watch the virtual token directory");
      return false;
    }
    if (!watch_directory(problem)) return false;
    // Without real devices uevents_ stays -1, and wait() then polls two descriptors instead of
    // three.
    if (scan_real_devices() && !open_uevents(problem)) return false;
    return true;
  }

  events_wait wait(int timeout_ms, std::vector<device_notification>& out) override {
    // The directory setting may have changed (tests point each at a directory of its own).
    if (vtoken_directory() != directory_) {
      std::string why;
      if (!watch_directory(why)) return fail(why);
      // Whatever the new directory holds is news to the waiter.
      out.push_back({device_change::arrival, {}});
      return events_wait::notified;
    }
    std::array<pollfd, 3> fds{
        {{cancel_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}, {uevents_.get(), POLLIN, 0}}};
    const nfds_t count = uevents_.get() >= 0 ? 3 : 2;
    const int ready = ::poll(fds.data(), count, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0) {
      // A signal ends the wait early and looks like an expired timeout, so timed_out does not
      // prove that timeout_ms has passed.
      if (errno == EINTR) return events_wait::timed_out;
      return fail(errno_text("cannot wait for device events"));
    }
    if (ready == 0) return events_wait::timed_out;
    // Cancellation is looked at before the events. Those that came with it stay queued in their
    // descriptors for the next wait.
    if ((fds[0].revents & POLLIN) != 0) {
      clear_cancel();
      return events_wait::cancelled;
    }
    // The caller's vector may already hold entries, so only growth counts as news.
    const std::size_t before = out.size();
    if (fds[1].revents != 0 && !read_inotify(out)) return events_wait::failed;
    if (count == 3 && fds[2].revents != 0 && !read_uevents(out)) return events_wait::failed;
    // A wake-up can bring nothing of interest, such as a file without the socket suffix; it is
    // reported as timed_out although time may be left.
    return out.size() > before ? events_wait::notified : events_wait::timed_out;
  }

  void cancel() override {
    // The eventfd adds up what is written and stays readable until it is read, so a cancellation
    // made before the wait is kept. Three calls in a row make the counter 3, and they still end
    // just one wait.
    const std::uint64_t one = 1;
    static_cast<void>(::write(cancel_.get(), &one, sizeof one));
  }

  void clear_cancel() override {
    // One read returns the whole counter and sets it to zero. The descriptor is non-blocking, so
    // with no cancellation pending this returns at once.
    std::uint64_t value = 0;
    static_cast<void>(::read(cancel_.get(), &value, sizeof value));
  }

  std::string problem() const override { return problem_; }

 private:
  events_wait fail(std::string why) {
    problem_ = std::move(why);
    return events_wait::failed;
  }

  void drop_watch() {
    // The kernel has already removed the watch if the directory was deleted; the call then fails
    // harmlessly, and its result is not needed.
    if (watch_ >= 0) ::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = -1;
    watching_parent_ = false;
  }

  // The directory itself, or while it does not exist its parent, for its creation. A token
  // directory that appears later is then watched from its first socket on.
  bool watch_directory(std::string& problem) {
    drop_watch();
    directory_ = vtoken_directory();
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    constexpr std::uint32_t entries = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    watch_ = ::inotify_add_watch(inotify_.get(), directory_.c_str(), entries);
    if (watch_ >= 0) return true;
    // Only a missing directory leads to the parent; any other error, such as denied permission, is
    // final.
    if (errno != ENOENT) {
      problem = errno_text(("cannot watch " + directory_).c_str());
      return false;
    }
    const std::size_t slash = directory_.rfind('/');
    const std::string parent = slash == 0 ? "/" : directory_.substr(0, slash);
    // A bare relative name has no parent part to watch. For "/tokens" the slash is at 0 and the
    // parent is "/"; for "/run/tokens" it is "/run" and the leaf "tokens".
    if (slash == std::string::npos) {
      problem = "cannot watch " + directory_ + ": it does not exist";
      return false;
    }
    leaf_ = directory_.substr(slash + 1);
    watch_ = ::inotify_add_watch(inotify_.get(), parent.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch_ < 0) {
      problem = errno_text(("cannot watch " + parent).c_str());
      return false;
    }
    watching_parent_ = true;
    return true;
  }

  bool read_inotify(std::vector<device_notification>& out) {
    // Events are packed one after another, each a fixed header and a name of variable length. The
    // buffer has room for many, since a name is at most 255 bytes.
    alignas(inotify_event) std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // The queue is empty: this is the normal way out of the loop.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        problem_ = errno_text("cannot read the virtual token directory's events");
        return false;
      }
      bool rewatch = false;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        // event.len counts the zero padding after the name. With a 16-byte header, "a.sock" comes
        // with len 16, so the next event starts 32 bytes on, while strnlen() cuts the name to 6
        // characters.
        const std::size_t next = at + sizeof(inotify_event) + event.len;
        if (next > static_cast<std::size_t>(n)) break;
        const char* name_start = buffer.data() + at + sizeof(inotify_event);
        const std::string_view name(name_start,
                                    event.len == 0 ? 0 : strnlen(name_start, event.len));
        at = next;
        // Has to precede the comparison with watch_: an overflow event carries descriptor -1 and
        // would be skipped there.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          // Changes were lost: the waiter must look at everything.
          out.push_back({device_change::removal, {}});
          out.push_back({device_change::arrival, {}});
          continue;
        }
        // Events of a watch dropped earlier can still be queued; their descriptor no longer
        // matches.
        if (event.wd != watch_) continue;
        if (watching_parent_) {
          // The parent also reports its other entries; only the awaited directory matters.
          if (name == leaf_) rewatch = true;
          continue;
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          // The directory went: its tokens with it.
          out.push_back({device_change::removal, {}});
          // The watch is replaced after the whole buffer has been gone through, because the
          // remaining events are still matched against the present watch_ and directory_.
          rewatch = true;
          continue;
        }
        if (name.size() <= cable::k_socket_suffix.size() || !name.ends_with(cable::k_socket_suffix))
          continue;
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          // The text comes from discovery, so the token's info file must be in place by now;
          // otherwise the arrival is not announced.
          const std::string text = virtual_token_text(directory_, name);
          if (!text.empty()) out.push_back({device_change::arrival, text});
        } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          out.push_back({device_change::removal, {}});
        }
      }
      if (rewatch) {
        const bool was_parent = watching_parent_;
        std::string why;
        if (!watch_directory(why)) {
          problem_ = why;
          return false;
        }
        // A directory that appeared may hold sockets made before the watch.
        if (was_parent && !watching_parent_) out.push_back({device_change::arrival, {}});
      }
    }
  }

  bool open_uevents(std::string& problem) {
    uevents_.reset(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (uevents_.get() < 0) {
      problem = errno_text("cannot open the kernel's device events");
      return false;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own broadcast, not udev's
    if (::bind(uevents_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      problem = errno_text("cannot listen to the kernel's device events");
      uevents_.reset();
      return false;
    }
    return true;
  }

  bool read_uevents(std::vector<device_notification>& out) {
    std::array<char, 8192> buffer{};
    for (;;) {
      // Built anew for each message, because recvmsg() writes the sender, the name length and the
      // flags into these structures.
      sockaddr_nl from{};
      iovec part{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(uevents_.get(), &message, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == ENOBUFS) {
        // The kernel dropped events: look at everything.
        out.push_back({device_change::removal, {}});
        out.push_back({device_change::arrival, {}});
        continue;
      }
      if (n < 0) {
        problem_ = errno_text("cannot read the kernel's device events");
        return false;
      }
      // Only the kernel (port 0) speaks here; a truncated message is not read at all.
      if (from.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) continue;
      const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
      if (uevent_field(text, "SUBSYSTEM") != "scsi_generic") continue;
      // These views point into the buffer and hold only until the next recvmsg().
      const std::string_view action = uevent_field(text, "ACTION");
      const std::string_view node = uevent_field(text, "DEVNAME");
      if (action == "add") {
        const std::string found = scsi_generic_text(node);
        if (!found.empty()) out.push_back({device_change::arrival, found});
      } else if (action == "remove") {
        // The device has left sysfs, so its interface text can no longer be built.
        out.push_back({device_change::removal, {}});
      }
    }
  }

  unique_fd cancel_;
  unique_fd inotify_;
  unique_fd uevents_;
  // The single inotify watch, on directory_ or on its parent; -1 when there is none.
  int watch_ = -1;
  bool watching_parent_ = false;
  std::string directory_;
  // Last part of directory_, meaningful only while watching_parent_ is true.
  std::string leaf_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<device_events> open_device_events(std::string& problem) {
  auto events = std::make_unique<linux_device_events>();
  // On failure the half-opened object is destroyed here, which closes whatever descriptors it had
  // obtained.
  if (!events->open(problem)) return nullptr;
  return events;
}

}  // namespace zq5::platform

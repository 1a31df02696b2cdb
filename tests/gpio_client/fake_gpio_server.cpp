/*
 * Answers GPIO messages in the test process and records what arrives. start() builds the dispatch
 * structures and launches one thread that runs serve(), where each message passes through the
 * static handlers, which find their server through of(), and GPIO requests end up in handle().
 * Tests steer the answers and read the records from their own threads, so the script, the request
 * list and the counters are all guarded by lock_. stop() ends the loop with a message and frees
 * the dispatch structures after the join. The free functions at the end capture and format text
 * for the tests' expectations.
 */
#include "fake_gpio_server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/neutrino.h>
#include <sys/rpi_gpio.h>
#include <unistd.h>

#include <cstddef>

#include "proc.h"

namespace gpiotest {

// A private message of another manager id: tells the serving thread to end.
static const uint16_t kStopMgrid = _IOMGR_PRIVATE_BASE + 0xFF;

FakeGpioServer *FakeGpioServer::of(iofunc_attr_t *attr) {
    // The framework passes only the attribute, so this steps back from it to the enclosing Device.
    // It holds only for an attribute that is the attr member of a Device.
    return reinterpret_cast<Device *>(reinterpret_cast<char *>(attr) - offsetof(Device, attr))->owner;
}

int FakeGpioServer::on_open(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, void *extra) {
    int err = iofunc_open_default(ctp, msg, attr, extra);
    if (err == EOK) {
        FakeGpioServer *self = of(attr);
        std::lock_guard<std::mutex> hold(self->lock_);
        // Counted before the open is answered, so a client whose open has returned already finds
        // itself in opens(). The connection stop() makes for itself counts too.
        self->opens_++;
    }
    return err;
}

int FakeGpioServer::on_close_ocb(resmgr_context_t *ctp, void *reserved, iofunc_ocb_t *ocb) {
    // The owner is looked up before the default handler runs, because that handler releases the
    // ocb.
    FakeGpioServer *self = of(ocb->attr);
    {
        std::lock_guard<std::mutex> hold(self->lock_);
        self->closes_++;
    }
    return iofunc_close_ocb_default(ctp, reserved, ocb);
}

int FakeGpioServer::on_unblock(resmgr_context_t *, void *, iofunc_ocb_t *ocb) {
    FakeGpioServer *self = of(ocb->attr);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->unblocks_++;
    // No reply leaves the client blocked even though its timeout has fired, until someone replies
    // to the rcvid kept in its Request.
    return _RESMGR_NOREPLY;
}

int FakeGpioServer::unblocks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return unblocks_;
}

int FakeGpioServer::on_msg(resmgr_context_t *ctp, io_msg_t *, iofunc_ocb_t *ocb) {
    return of(ocb->attr)->handle(ctp);
}

int FakeGpioServer::handle(resmgr_context_t *ctp) {
    if (ctp->msg->msg.mgrid == kStopMgrid) {
        // Handled before any recording, so the stop message never shows up in requests() or shifts
        // the numbering that fail_from() uses.
        stopping_ = true;
        ctp->status = 0;
        return EOK;
    }

    Request req;
    req.bytes.resize(ctp->info.srcmsglen);
    // Reading from offset 0 fetches the message again from its header on, since the context's own
    // buffer may hold only the first part of a long one.
    ssize_t got = resmgr_msgread(ctp, req.bytes.data(), req.bytes.size(), 0);
    if (got < 0) return errno;
    req.bytes.resize(static_cast<size_t>(got));
    req.reply_room = ctp->info.dstmsglen;
    req.rcvid = ctp->rcvid;

    std::lock_guard<std::mutex> hold(lock_);
    // The index is the list's size before this request is added, so clear_requests() restarts the
    // numbering at 0. With fail_from(1, EIO), index 0 is answered normally and index 1 gets EIO.
    // Recording comes before the answer, so a client whose call has returned can rely on the
    // count.
    size_t index = requests_.size();
    requests_.push_back(req);
    // Holding takes precedence over a scripted failure; the caller must reply through the recorded
    // rcvid.
    if (hold_replies_) return _RESMGR_NOREPLY;
    if (index >= fail_from_) return fail_errno_;

    uint16_t subtype = ctp->msg->msg.subtype;
    if ((subtype == RPI_GPIO_GET_SELECT || subtype == RPI_GPIO_READ) &&
        req.bytes.size() == sizeof(rpi_gpio_msg_t)) {
        rpi_gpio_msg_t reply;
        // The reply starts as a copy of the request, so the client gets its own header and pin
        // back with only the value replaced. The size check above keeps this copy within the
        // received bytes.
        memcpy(&reply, req.bytes.data(), sizeof reply);
        reply.value = reply_value_;
        if (resmgr_msgwrite(ctp, &reply, sizeof reply, 0) < 0) return errno;
    }
    // The status becomes the return value of the client's MsgSend, which is how a test produces a
    // non-zero result without an errno.
    ctp->status = reply_status_;
    return EOK;
}

bool FakeGpioServer::start() {
    // A restart first ends the previous run. Counters and requests stay readable after stop() and
    // are reset only here.
    stop();
    {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.clear();
        fail_from_ = SIZE_MAX;
        fail_errno_ = 0;
        reply_status_ = 0;
        reply_value_ = 0;
        hold_replies_ = false;
        opens_ = 0;
        closes_ = 0;
        unblocks_ = 0;
    }
    // Written before the thread exists, so it needs no lock.
    stopping_ = false;

    dpp_ = dispatch_create();
    if (dpp_ == nullptr) {
        perror("fake gpio server: dispatch_create");
        return false;
    }
    // The defaults must be filled in first, as this call would overwrite the handlers set below.
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs_, _RESMGR_IO_NFUNCS, &io_funcs_);
    connect_funcs_.open = on_open;
    io_funcs_.close_ocb = on_close_ocb;
    io_funcs_.msg = on_msg;
    io_funcs_.unblock = on_unblock;
    iofunc_attr_init(&device_.attr, S_IFCHR | 0666, nullptr, nullptr);
    device_.owner = this;

    id_ = resmgr_attach(dpp_, nullptr, RPI_GPIO_PATH, _FTYPE_ANY, 0, &connect_funcs_, &io_funcs_,
                        &device_.attr);
    if (id_ == -1) {
        perror("fake gpio server: resmgr_attach");
        // stop() returns early when no thread was launched, so each failure path here has to
        // release what was created so far.
        dispatch_destroy(dpp_);
        dpp_ = nullptr;
        return false;
    }
    ctp_ = dispatch_context_alloc(dpp_);
    if (ctp_ == nullptr) {
        perror("fake gpio server: dispatch_context_alloc");
        resmgr_detach(dpp_, id_, 0);
        dispatch_destroy(dpp_);
        dpp_ = nullptr;
        return false;
    }
    // Started last, when everything serve() uses is in place. A client that opens the path before
    // this waits until the thread takes its message.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void FakeGpioServer::serve() {
    while (!stopping_) {
        if (dispatch_block(ctp_) == nullptr) {
            if (errno == EINTR) continue;
            perror("fake gpio server: dispatch_block");
            return;
        }
        // The handler also sends the reply, so the sender of the stop message is answered before
        // the loop tests stopping_ again.
        dispatch_handler(ctp_);
    }
}

void FakeGpioServer::stop() {
    if (!thread_.joinable()) return;

    // Ask the serving thread to end by a message of its own, so it ends
    // between two requests and never in the middle of one.
    int fd = open(RPI_GPIO_PATH, O_RDWR);
    if (fd != -1) {
        struct _io_msg hdr = {_IO_MSG, 0, kStopMgrid, 0};
        if (MsgSend(fd, &hdr, sizeof hdr, nullptr, 0) != 0) perror("fake gpio server: stop");
        close(fd);
    } else {
        perror("fake gpio server: open for stop");
    }
    // The serving thread uses ctp_ and dpp_ until it ends, so the join has to precede the freeing
    // below.
    thread_.join();

    dispatch_context_free(ctp_);
    ctp_ = nullptr;
    resmgr_detach(dpp_, id_, 0);
    dispatch_destroy(dpp_);
    dpp_ = nullptr;
    id_ = -1;
}

void FakeGpioServer::fail_from(size_t index, int err) {
    std::lock_guard<std::mutex> hold(lock_);
    // Index and errno change under one lock, so no request sees a new index with an old errno. An
    // index of SIZE_MAX switches failures off.
    fail_from_ = index;
    fail_errno_ = err;
}

void FakeGpioServer::set_reply_status(long status) {
    std::lock_guard<std::mutex> hold(lock_);
    reply_status_ = status;
}

void FakeGpioServer::hold_replies(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    hold_replies_ = on;
}

void FakeGpioServer::set_reply_value(uint32_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    reply_value_ = value;
}

std::vector<Request> FakeGpioServer::requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy, which the caller can inspect while the server goes on adding requests.
    return requests_;
}

void FakeGpioServer::clear_requests() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

size_t FakeGpioServer::request_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_.size();
}

int FakeGpioServer::opens() const {
    std::lock_guard<std::mutex> hold(lock_);
    return opens_;
}

int FakeGpioServer::closes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return closes_;
}

std::vector<std::string> stderr_lines_of(const std::function<void()> &call) {
    testsupport::TempDir dir;
    std::string path = dir.file("stderr");
    // Write-only, like the log file a service's standard error usually is
    // (glibc's perror behaves differently on such a descriptor).
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file == -1) {
        perror("stderr capture: open");
        // The call still runs so that its results are set, and the marker line makes a comparison
        // of the output fail visibly.
        call();
        return {"<stderr not captured>"};
    }
    // Text buffered earlier must go to the old destination, or it would be counted as the call's
    // output. The redirection covers the whole process, so other threads' messages are captured
    // too.
    fflush(stderr);
    int saved = dup(2);
    dup2(file, 2);
    close(file);

    call();

    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return testsupport::split_lines(testsupport::read_file(path));
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    // Room for a space, two digits and the terminator; bytes 0x13 and 0x01 give "13 01".
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += buf;
    }
    return out;
}

std::string report(const std::string &tag, int err) { return tag + ": " + strerror(err); }

}  // namespace gpiotest

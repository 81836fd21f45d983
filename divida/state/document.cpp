#include "divida/state/document.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "common/json/writer.h"
#include "common/records/record_writer.h"

namespace orvex::divida {
namespace {

// The records [begin, end) of a list, comma-separated, as they stand in
// the list's array.
template <typename R>
void writeRecordRun(const void* list, std::size_t begin, std::size_t end, std::string& out) {
  const auto& records = *static_cast<const std::vector<R>*>(list);
  json::Writer w(out);
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(',');
    records::writeValue(w, records[i]);
  }
}

// The runs of records a long document's lists are cut into, written by
// helper threads ahead of the calling thread, which takes them in order.
// At most kWindow runs are written ahead of the one taken last, each into
// the buffer of its turn, so the buffers never hold more than kWindow
// runs. The calling thread writes runs itself while the one it needs is
// being written: helpers that are slow to start, or never started, cost
// no more than writing alone.
//
// The threads wait for each other by spinning, not on a condition: a run
// is written in tens of microseconds, and on a virtual machine waking a
// sleeping thread can cost as much as the run.
class RecordRuns final : public HelperThreads::Job {
 public:
  using WriteRun = void (*)(const void* list, std::size_t begin, std::size_t end, std::string& out);
  static constexpr std::size_t kWindow = 16;

  RecordRuns(std::vector<std::string>& buffers, HelperThreads& helpers) : buffers_(buffers), helpers_(helpers) {}
  RecordRuns(const RecordRuns&) = delete;
  RecordRuns& operator=(const RecordRuns&) = delete;
  ~RecordRuns() {
    if (!lent_) return;
    stopping_.store(true, std::memory_order_relaxed);
    helpers_.reclaim();
  }

  // Cuts `list` into runs of `perRun` records. Before start only.
  template <typename R>
  void plan(const std::vector<R>& list, std::size_t perRun) {
    for (std::size_t begin = 0; begin < list.size(); begin += perRun) {
      runs_.push_back(Run{&list, begin, std::min(list.size(), begin + perRun), &writeRecordRun<R>});
    }
  }

  bool empty() const { return runs_.empty(); }

  // Lends the runs to the helpers.
  void start() {
    states_ = std::make_unique<std::atomic<RunState>[]>(runs_.size());
    for (std::size_t i = 0; i < runs_.size(); ++i) states_[i].store(RunState::Pending, std::memory_order_relaxed);
    if (buffers_.size() < kWindow) buffers_.resize(kWindow);
    lent_ = helpers_.lend(*this);
  }

  // Whether the next run to take is one of `list`'s.
  bool nextIsOf(const void* list) const {
    const std::size_t at = taken_.load(std::memory_order_relaxed);
    return at < runs_.size() && runs_[at].list == list;
  }

  // The next run's bytes, valid until release. Throws std::bad_alloc when
  // its helper ran out of memory.
  std::string_view next() {
    const std::size_t at = taken_.load(std::memory_order_relaxed);
    for (unsigned spins = 0;; ++spins) {
      const RunState state = states_[at].load(std::memory_order_acquire);
      if (state == RunState::Written) break;
      if (state == RunState::Failed) throw std::bad_alloc();
      if (auto mine = claim(at)) {
        write(*mine);
        states_[*mine].store(RunState::Written, std::memory_order_release);
        spins = 0;
        continue;
      }
      pause(spins);
    }
    return buffers_[at % kWindow];
  }

  // The run next() gave is in the document: its buffer may take another.
  void release() { taken_.fetch_add(1, std::memory_order_release); }

 private:
  enum class RunState : unsigned char { Pending, Written, Failed };
  struct Run {
    const void* list;
    std::size_t begin;
    std::size_t end;
    WriteRun writeRun;
  };

  // Claims the first run not begun if it is within kWindow of `taken`.
  std::optional<std::size_t> claim(std::size_t taken) {
    std::size_t next = claimed_.load(std::memory_order_relaxed);
    while (next < runs_.size() && next < taken + kWindow) {
      if (claimed_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) return next;
    }
    return std::nullopt;
  }

  // A short wait: a spin, then giving up the processor, then (past what a
  // run takes to write) a sleep, so that a helper kept waiting does not
  // take a small machine's processors from the threads writing the files.
  static void pause(unsigned spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (spins < 128) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  // Writes run `at` into a string of the writing thread's own, which takes
  // the buffer for the while: the buffers' string objects sit side by
  // side, and a length updated byte by byte on a line of memory another
  // thread writes too would be fought over at every byte. A run that runs
  // out of memory leaves its turn an empty buffer.
  void write(std::size_t at) {
    std::string buffer;
    buffer.swap(buffers_[at % kWindow]);
    buffer.clear();
    const Run& run = runs_[at];
    run.writeRun(run.list, run.begin, run.end, buffer);
    buffer.swap(buffers_[at % kWindow]);
  }

  void help() override {
    for (unsigned spins = 0; !stopping_.load(std::memory_order_relaxed); ++spins) {
      if (claimed_.load(std::memory_order_relaxed) >= runs_.size()) return;
      const auto mine = claim(taken_.load(std::memory_order_acquire));
      if (!mine) {
        pause(spins);
        continue;
      }
      RunState state = RunState::Written;
      try {
        write(*mine);
      } catch (const std::bad_alloc&) {
        state = RunState::Failed;
      }
      states_[*mine].store(state, std::memory_order_release);
      spins = 0;
    }
  }

  std::vector<std::string>& buffers_;
  std::vector<Run> runs_;
  std::unique_ptr<std::atomic<RunState>[]> states_;
  HelperThreads& helpers_;
  bool lent_ = false;
  std::atomic<std::size_t> claimed_{0};  // runs begun, by a helper or the calling thread
  std::atomic<std::size_t> taken_{0};    // runs put in the document
  std::atomic<bool> stopping_{false};
};

// What writing the document needs besides the state, and how far it got.
struct DocumentSink {
  DocumentPieces* pieces = nullptr;
  RecordRuns* runs = nullptr;
  std::uint64_t taken = 0;  // bytes handed to `pieces`
};

// Hands the bytes in `out` to the pieces once they are a piece's worth;
// false when the pieces stopped the writing.
bool takePiece(json::Writer& w, DocumentSink& sink) {
  if (sink.pieces == nullptr || w.out().size() < sink.pieces->pieceBytes()) return true;
  const std::size_t bytes = w.out().size();
  if (!sink.pieces->take(w.out())) return false;
  sink.taken += bytes - w.out().size();  // a sink may leave the bytes where they are
  return true;
}

template <typename T>
bool writeMember(json::Writer& w, const HeaderKey<T>& m, const DurableState&, const DocumentHeader& header,
                 DocumentSink&) {
  records::writeValue(w, header.*m.member);
  return true;
}

template <typename T>
bool writeMember(json::Writer& w, const SectionKey<T>& m, const DurableState& state, const DocumentHeader&,
                 DocumentSink&) {
  records::writeValue(w, state.*m.member);
  return true;
}

// A list section, record by record (or run by run, when the list was cut
// into runs), the pieces taken between records: the same bytes as
// writeValue of the whole list.
template <typename R>
bool writeMember(json::Writer& w, const SectionKey<std::vector<R>>& m, const DurableState& state,
                 const DocumentHeader&, DocumentSink& sink) {
  const std::vector<R>& list = state.*m.member;
  w.beginArray();
  if (sink.runs != nullptr && sink.runs->nextIsOf(&list)) {
    while (sink.runs->nextIsOf(&list)) {
      w.raw(sink.runs->next());
      sink.runs->release();
      if (!takePiece(w, sink)) return false;
    }
  } else {
    for (const R& record : list) {
      records::writeValue(w, record);
      if (!takePiece(w, sink)) return false;
    }
  }
  w.endArray();
  return true;
}

// A header value, or a section that is not a list, is never cut.
template <typename Member>
void planRuns(RecordRuns&, const Member&, const DurableState&, std::uint64_t, std::size_t) {}
// A list that took at least two runs' worth is cut into runs of about
// `runBytes`, its records taken as alike in length.
template <typename R>
void planRuns(RecordRuns& runs, const SectionKey<std::vector<R>>& m, const DurableState& state,
              std::uint64_t lastBytes, std::size_t runBytes) {
  const std::vector<R>& list = state.*m.member;
  if (list.size() < 2 || lastBytes < 2 * runBytes) return;
  const std::uint64_t recordBytes = std::max<std::uint64_t>(1, lastBytes / list.size());
  runs.plan(list, static_cast<std::size_t>(std::max<std::uint64_t>(1, runBytes / recordBytes)));
}

void planDocumentRuns(RecordRuns& runs, const DurableState& state, const DocumentHelpers& helpers) {
  const std::vector<std::uint64_t>& lastBytes = helpers.memory->valueBytes;
  if (lastBytes.size() != kDocumentKeyCount) return;
  std::size_t index = 0;
  std::apply([&](const auto&... m) { (planRuns(runs, m, state, lastBytes[index++], helpers.runBytes), ...); },
             kDocumentMembers);
}

// Writes the document; with `valueBytes`, records how many bytes each
// top-level value took.
bool writeDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out, DocumentSink& sink,
                   std::vector<std::uint64_t>* valueBytes = nullptr) {
  const DocumentHeader header{kStoreSchemaMajor,
                              state.installationId,
                              snapshotVersion,
                              state.nextEventSequence,
                              state.nextCredentialBindingSequence,
                              state.nextUsageSequence,
                              kEventSchemaVersion,
                              state.streamEpoch};
  if (valueBytes != nullptr) valueBytes->assign(kDocumentKeyCount, 0);
  json::Writer w(out);
  w.beginObject();
  std::size_t index = 0;
  const auto member = [&](const auto& m) {
    w.key(m.key);
    const std::uint64_t before = sink.taken + out.size();
    if (!writeMember(w, m, state, header, sink)) return false;
    if (valueBytes != nullptr) (*valueBytes)[index] = sink.taken + out.size() - before;
    ++index;
    return true;
  };
  const bool whole = std::apply([&](const auto&... m) { return (member(m) && ...); }, kDocumentMembers);
  if (!whole) return false;
  w.endObject();
  return true;
}

}  // namespace

void writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out) {
  DocumentSink sink;
  (void)writeDocument(state, snapshotVersion, out, sink);
}

bool writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out,
                        DocumentPieces& pieces, const DocumentHelpers& helpers) {
  DocumentSink sink{.pieces = &pieces};
  if (helpers.memory == nullptr) return writeDocument(state, snapshotVersion, out, sink);
  DocumentRunMemory& memory = *helpers.memory;
  // Measured into a list of its own: the last document's figures are what
  // this one is being cut by.
  std::vector<std::uint64_t> valueBytes;
  RecordRuns runs(memory.buffers, memory.helpers);
  if (helpers.helped) planDocumentRuns(runs, state, helpers);
  if (!runs.empty()) {
    runs.start();
    sink.runs = &runs;
  }
  if (!writeDocument(state, snapshotVersion, out, sink, &valueBytes)) return false;
  memory.valueBytes.swap(valueBytes);
  return true;
}

}  // namespace orvex::divida

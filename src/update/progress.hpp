#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qv::update {

// The coarse phase of the update sequence.
struct TaskPhase {
    // Installing and Repairing fetch from the client index: shown as downloads are.
    enum class Kind { Idle, Checking, Updating, Installing, Repairing, Verifying, Ready, Failed };

    Kind kind = Kind::Idle;
    std::string failure;    // the error text, for Failed
    std::string cause = {}; // for Failed: what lies below it, in plain words (see cause_text)

    static TaskPhase failed(std::string text, std::string cause = {}) {
        return {Kind::Failed, std::move(text), std::move(cause)};
    }
    bool is_final() const { return kind == Kind::Ready || kind == Kind::Failed; }
    bool is_transfer() const {
        return kind == Kind::Updating || kind == Kind::Installing || kind == Kind::Repairing;
    }
    friend bool operator==(const TaskPhase&, const TaskPhase&) = default;
};

// A download's figures, for the window's line below the progress bar.
struct TransferFigures {
    std::uint64_t done = 0;      // bytes of the run's downloads on the disk
    std::uint64_t total = 0;     // bytes the run downloads in all; 0 before a download reports
    double bytes_per_second = 0; // this run's rate so far; 0 until measured
    friend bool operator==(const TransferFigures&, const TransferFigures&) = default;
};

// Work on the disk that takes a while (an archive written anew): what, and how far.
struct WorkFigures {
    std::string what; // "Updating data.grf"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const WorkFigures&, const WorkFigures&) = default;
};

// Everything the front ends show of the update sequence, as one record.
struct ProgressSnapshot {
    TaskPhase phase;
    std::string status;
    std::string current_file;
    float progress = 0; // fraction of the patch run done
    std::string speed;  // "3.52 MB/s", empty until measured
    TransferFigures transfer;
    std::optional<WorkFigures> work; // present while such work runs; a download ends it
    std::string news;                // the manifest's news (checked plain text), once fetched
    std::string news_release;        // which release's news it is (update/news.hpp)
    std::uint64_t version = 0;       // grows with every change: a front end redraws when it moved
};

// The one record the update sequence publishes and the front ends read. Every change takes the
// lock for one assignment, never over network or disk work; a reader takes a copy.
class UpdateProgress {
public:
    using Observer = std::function<void(const ProgressSnapshot&)>;

    ProgressSnapshot snapshot() const;

    void set_phase(TaskPhase phase);
    void set_status(std::string status);
    // Both in one change, so no reader sees one without the other.
    void set_phase_and_status(TaskPhase phase, std::string status);
    void set_current_file(std::string file);
    void set_news(std::string news, std::string release);
    void set_progress(float fraction);
    // A download's report per chunk: dropped when the lock is busy, so a transfer never waits
    // for a reader. Returns whether it was published.
    bool try_set_transfer(float fraction, std::optional<std::string> speed,
                          TransferFigures figures = {});
    // The same, waiting for the lock: for the reports a reader must not miss (an entry's end).
    void set_transfer(float fraction, std::optional<std::string> speed,
                      TransferFigures figures = {});

    // The disk work's report: dropped when the lock is busy, as a transfer's is.
    bool try_set_work(WorkFigures work);
    void end_work();

    // Called with every change from now on, under the lock, in order: it must not touch this
    // record. A window uses it to wake up and redraw; tests, to see every step.
    void observe(Observer observer);

private:
    void assign_transfer(float fraction, std::optional<std::string> speed,
                         TransferFigures figures); // with the lock held
    void changed(); // with the lock held: counts the change and tells the observer

    mutable std::mutex m_lock;
    ProgressSnapshot m_snapshot;
    Observer m_observer;
};

} // namespace qv::update

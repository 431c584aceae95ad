/* The local solver's side of a watch (pemu_watch_t): when to ask whether to
 * stop, when to tell how far it is, and what fraction that is. Internal to
 * the local solver. */
#ifndef PEMU_SOLVER_WATCH_H
#define PEMU_SOLVER_WATCH_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "pemu_internal.h"

namespace pemu::solver {

/* Progress is work done over work done plus work left, in words shifted
 * by an item. Words are counted as each step does them; what is left is
 * the writing at the end (its size known from the start, exactly once the
 * items are done) and the items not yet taken: each at most the words the
 * set then reaches, scaled by how far below that bound the last steps
 * stayed (runs and blocks of ones or zeros are skipped, a sparse set is a
 * short list). */
class solve_watch {
  public:
    /* Cost of a step's unit, in words shifted: a sum merged into the
     * list; a word written on fresh pages (the writing at the end, a
     * clearing, a symmetric fill); a word of a common divisor's spreading. */
    static constexpr double LIST_SUM = 16;
    static constexpr double FRESH_WORD = 20;
    static constexpr double SPREAD_WORD = 20;

    /* items: the solve's items, in the order it takes them; half: the
     * highest sum it computes; words: the result's words, which the
     * writing at the end fills (compressed: words of the sums divided by
     * the items' common divisor, spread out after when there is one).
     * watch may be NULL. */
    solve_watch(const pemu_watch_t *watch, const uint64_t *items, size_t n,
                uint64_t half, size_t words, size_t compressed)
        : watch_(watch), items_(items), n_(n), half_(half)
    {
        if (watch_ == NULL || (watch_->cancel == NULL && watch_->progress == NULL))
            watch_ = NULL;
        if (watch_ == NULL)
            return;
        /* Asked at once: a stop already due is not solved first. */
        last_cancel_ = clock::now() - CANCEL_EVERY;
        last_progress_ = clock::now() - PROGRESS_EVERY;
        /* The bounds only tell progress: a pass over the items, and one
         * per ask, that a watch without progress need not pay. */
        uint64_t top = 0;
        for (size_t k = 0; watch_->progress != NULL && k < n_; k++) {
            top += items_[k];
            bound_left_ += bound(top);
        }
        final_ = FRESH_WORD * double(compressed) +
                 (compressed < words ? SPREAD_WORD * double(words) : 0);
    }

    /* Asked before item k; true when the solve is to stop. */
    bool stop_before(size_t k)
    {
        if (watch_ == NULL)
            return false;
        /* The clock only once enough work went by, counted as done (an
         * item's bound would ask before every few items that each find
         * nothing to do), and a little for each item itself: small items
         * come by the thousand in a few microseconds. */
        const double now = done();
        if (now - step_start_ + ITEM_WORDS * double(k - next_) < ASK_AFTER_WORDS && k > 0)
            return false;
        /* The steps since the last ask: their words against their bound. */
        double bounded = 0;
        for (; watch_->progress != NULL && next_ < k; next_++) {
            top_ += items_[next_];
            bounded += bound(top_);
        }
        next_ = k;
        bound_left_ -= bounded;
        recent_words_ = recent_words_ / 2 + (now - step_start_);
        recent_bound_ = recent_bound_ / 2 + bounded;
        step_start_ = now;
        return ask();
    }

    /* Asked often (each round of a sweep) while the items from the last
     * stop_before on are moved; true when the solve is to stop. */
    bool stop_in_sweep() { return watch_ != NULL && ask(); }

    bool watched() const { return watch_ != NULL; }

    /* The words the bitset shifts, counted where it shifts them. */
    void count_shifts(const std::atomic<uint64_t> *shifted) { shifted_ = shifted; }

    /* Work of the items that the bitset does not count. */
    void did(double work) { other_ += work; }

    /* The items are done; the writing at the end is `work`. */
    void items_done(double work)
    {
        items_ = NULL;
        at_end_ = done();
        final_ = work;
    }

    /* Asked in the writing at the end, `work` of it done; true when the
     * solve is to stop. */
    bool stop_at(double work)
    {
        if (watch_ == NULL)
            return false;
        final_done_ = work;
        return ask();
    }

    /* The words written between two asks in the writing at the end. */
    size_t final_chunk() const
    {
        return watch_ == NULL ? ~size_t(0) >> 8 : FINAL_CHUNK_WORDS;
    }

  private:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds CANCEL_EVERY{20};
    static constexpr std::chrono::milliseconds PROGRESS_EVERY{100};
    static constexpr size_t FINAL_CHUNK_WORDS = size_t(1) << 22;
    static constexpr double ASK_AFTER_WORDS = 65536, ITEM_WORDS = 64;

    /* Most words an item shifts once the items so far total top. */
    double bound(uint64_t top) const { return double(std::min(top, half_) >> 6) + 1; }

    double done() const
    {
        const double shifted =
            shifted_ != NULL ? double(shifted_->load(std::memory_order_relaxed)) : 0;
        return shifted + other_;
    }

    /* The fraction done: below 1.0 while it runs, as the end is told once,
     * on success; never lower than told before. */
    double fraction()
    {
        double done_now, left;
        if (items_ != NULL) {
            done_now = done();
            /* Before any step, the bound itself. */
            const double scale = recent_bound_ > 0 ? recent_words_ / recent_bound_ : 1;
            left = scale * bound_left_ + final_;
        } else {
            done_now = at_end_ + final_done_;
            left = std::max(final_ - final_done_, 0.0);
        }
        const double f = done_now + left > 0 ? done_now / (done_now + left) : 0;
        told_ = std::max(told_, std::min(f, 0.999));
        return told_;
    }

    bool ask()
    {
        const clock::time_point now = clock::now();
        if (watch_->cancel != NULL && now - last_cancel_ >= CANCEL_EVERY) {
            last_cancel_ = now;
            if (watch_->cancel(watch_->cancel_user) != 0)
                return true;
        }
        if (watch_->progress != NULL && now - last_progress_ >= PROGRESS_EVERY) {
            last_progress_ = now;
            watch_->progress(fraction(), watch_->progress_user);
        }
        return false;
    }

    const pemu_watch_t *watch_;
    const uint64_t *items_; /* NULL once the items are done */
    size_t n_;
    uint64_t half_;
    const std::atomic<uint64_t> *shifted_ = NULL;
    clock::time_point last_cancel_, last_progress_;
    size_t next_ = 0;
    uint64_t top_ = 0;
    double bound_left_ = 0, other_ = 0, step_start_ = 0;
    double recent_words_ = 0, recent_bound_ = 0;
    double final_ = 0, at_end_ = 0, final_done_ = 0, told_ = 0;
};

/* Tells a watch's progress 1.0, once, at the end of a success. */
inline void tell_done(const pemu_watch_t *watch)
{
    if (watch != NULL && watch->progress != NULL)
        watch->progress(1.0, watch->progress_user);
}

} // namespace pemu::solver

#endif

/*
 * Decides which store queries to run as the text changes and holds their answers. The caller polls
 * with the text and the time, runs the queries it gets back, and hands each answer in with its
 * query's id. Text must rest for a pause, unless asked for at once, before it is classified and
 * the earlier results dropped. The ids in shown_ say which answer may still fill each kind of
 * result. Searches go out one at a time, and their results are reused for a while.
 */
#include "ui/store_browser.h"

namespace vorlune {

std::vector<StoreQuery> StoreBrowser::poll(const std::string& text, Clock::time_point now, bool now_please) {
    if (text != seen_text_) {
        seen_text_ = text;
        pending_ = true;
        // Each change starts the pause over, so nothing is asked in the middle of typing.
        changed_at_ = now;
    }
    // Asks again even when the text has not changed.
    if (now_please) pending_ = true;
    std::vector<StoreQuery> started;
    if (pending_ && (now_please || now - changed_at_ >= pause)) {
        pending_ = false;
        started = start(now);
    }
    // A search that waited for the one in flight goes once that is done.
    if (!in_flight_ && waiting_search_) {
        std::string waiting = std::move(*waiting_search_);
        waiting_search_.reset();
        // Gives no query if memory_ holds the text by now, as when the words were changed and
        // changed back while their first search was in flight.
        if (auto query = start_search(waiting, now)) started.push_back(std::move(*query));
    }
    return started;
}

std::optional<double> StoreBrowser::wait_seconds(Clock::time_point now) const {
    // A search waiting for the one in flight is not counted here: it waits for an answer, not for
    // the clock.
    if (!pending_) return std::nullopt;
    const auto left = std::chrono::duration<double>(changed_at_ + pause - now).count();
    return left > 0 ? left : 0.0;
}

std::vector<StoreQuery> StoreBrowser::start(Clock::time_point now) {
    field_ = registry::classify_store_field(seen_text_);
    // Whatever was asked before is no longer shown.
    shown_.clear();
    // in_flight_ stays set, as that search is still running and its answer must come before
    // another goes out.
    waiting_search_.reset();
    search_.reset();
    names_.reset();
    card_.reset();
    std::vector<StoreQuery> started;
    auto query = [&](StoreQuery::Kind kind) -> StoreQuery& {
        // Callers fill the returned reference in the same statement, since the next emplace_back
        // may move the elements.
        StoreQuery& q = started.emplace_back();
        q.kind = kind;
        q.id = next_id_++;
        shown_[kind] = q.id;
        return q;
    };
    auto list = [&](StoreQuery::Kind kind, std::string subject) -> StoreQuery& {
        // Catalogue and tags share names_; the kind stored in it tells take_names which id to
        // compare.
        names_.emplace();
        names_->kind = kind;
        names_->subject = std::move(subject);
        names_->busy = true;
        return query(kind);
    };
    using Kind = registry::StoreField::Kind;
    switch (field_.kind) {
        case Kind::empty:
        case Kind::refused: break;
        case Kind::catalogue: list(StoreQuery::Kind::catalogue, field_.registry).registry = field_.registry; break;
        case Kind::card:
            card_.emplace();
            card_->subject = field_.reference->familiar();
            card_->busy = true;
            query(StoreQuery::Kind::card).reference = field_.reference;
            break;
        case Kind::tags: list(StoreQuery::Kind::tags, field_.reference->familiar()).reference = field_.reference; break;
        case Kind::search:
            if (auto search = start_search(field_.search_text, now)) started.push_back(std::move(*search));
            // Text that also gave a reference gets its tags beside the search, so one poll can
            // return two queries.
            if (field_.reference)
                list(StoreQuery::Kind::tags, field_.reference->familiar()).reference = field_.reference;
            break;
    }
    return started;
}

std::optional<StoreQuery> StoreBrowser::start_search(const std::string& text, Clock::time_point now) {
    search_.emplace();
    search_->text = text;
    if (const auto kept = memory_.find(text); kept != memory_.end() && now - kept->second.at <= memory) {
        search_->results = kept->second.results;
        // With no id to match, a late answer cannot replace the remembered results.
        shown_.erase(StoreQuery::Kind::search);
        return std::nullopt;
    }
    search_->busy = true;
    if (in_flight_) {
        // Asked once the one in flight has answered; that answer is not shown.
        shown_.erase(StoreQuery::Kind::search);
        // There is one slot, so the newest text wins: with "a" in flight, "b" and then "c" leave
        // only "c" to be asked.
        waiting_search_ = text;
        return std::nullopt;
    }
    StoreQuery q;
    q.kind = StoreQuery::Kind::search;
    q.id = next_id_++;
    q.search_text = text;
    shown_[StoreQuery::Kind::search] = q.id;
    in_flight_ = q.id;
    return q;
}

void StoreBrowser::take_search(std::uint64_t id, const std::string& text, Clock::time_point now,
                               std::vector<ImageSearchResult> results, std::string failure) {
    // Done for failed and outdated answers too, or later searches would wait forever. The caller
    // must therefore report every search that ends.
    if (in_flight_ == id) in_flight_.reset();
    // Outdated answers are kept as well, but failures are not, so the same text can be tried
    // again. The results are copied, as they are moved below.
    if (failure.empty()) memory_[text] = Kept{now, results};
    if (!current(StoreQuery::Kind::search, id) || !search_) return;
    search_->results = std::move(results);
    search_->failure = std::move(failure);
    search_->busy = false;
}

void StoreBrowser::take_names(std::uint64_t id, std::vector<std::string> names, bool truncated, std::string failure) {
    if (!names_ || !current(names_->kind, id)) return;
    names_->names = std::move(names);
    names_->truncated = truncated;
    names_->failure = std::move(failure);
    names_->busy = false;
}

void StoreBrowser::take_card(std::uint64_t id, std::optional<registry::ImageCard> card, std::string failure) {
    if (!card_ || !current(StoreQuery::Kind::card, id)) return;
    card_->card = std::move(card);
    card_->failure = std::move(failure);
    card_->busy = false;
}

// Ids are not shared between queries, so a match means this is the latest query of its kind.
bool StoreBrowser::current(StoreQuery::Kind kind, std::uint64_t id) const {
    const auto it = shown_.find(kind);
    return it != shown_.end() && it->second == id;
}

// Uses the same limit as start_search: an entry exactly as old as memory allows still counts.
bool StoreBrowser::remembered(const std::string& text, Clock::time_point now) const {
    const auto it = memory_.find(text);
    return it != memory_.end() && now - it->second.at <= memory;
}

}  // namespace vorlune

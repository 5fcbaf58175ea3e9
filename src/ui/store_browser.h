// What the Store's field asks of the engine and the registries, and the
// answers on show. Frame-thread state only: it decides when a query starts
// and which answers are still worth showing; the page starts the tasks.
#pragma once

#include "docker/types.h"
#include "registry/card.h"
#include "registry/reference.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

// A query for the page to start as a task.
struct StoreQuery {
    enum class Kind { search, tags, catalogue, card };
    Kind kind = Kind::search;
    std::uint64_t id = 0;
    std::string search_text;                       // search
    std::optional<registry::Reference> reference;  // tags, card
    std::string registry;                          // catalogue: the registry's domain
};

struct SearchView {
    std::string text;
    std::vector<ImageSearchResult> results;
    std::string failure;
    bool busy = false;
};
// A repository's tags or a registry's repositories.
struct NamesView {
    StoreQuery::Kind kind = StoreQuery::Kind::tags;
    std::string subject;  // the repository's name or the registry's domain
    std::vector<std::string> names;
    bool truncated = false;
    std::string failure;
    bool busy = false;
};
struct CardView {
    std::string subject;
    std::optional<registry::ImageCard> card;
    std::string failure;
    bool busy = false;
};

class StoreBrowser {
public:
    using Clock = std::chrono::steady_clock;
    // Typing waits this long for a pause before it asks anything.
    static constexpr std::chrono::milliseconds pause{300};
    // A text searched this recently is answered from memory.
    static constexpr std::chrono::minutes memory{5};

    // Called once per frame with the field's text. `now_please` (Enter, or a
    // choice from a list) asks at once. Returns the queries to start now.
    std::vector<StoreQuery> poll(const std::string& text, Clock::time_point now, bool now_please);
    // Seconds until poll() would start something, while a pause runs.
    std::optional<double> wait_seconds(Clock::time_point now) const;

    // What the field read as at its last pause, and what is on show for it.
    const registry::StoreField& field() const { return field_; }
    const std::optional<SearchView>& search() const { return search_; }
    const std::optional<NamesView>& names() const { return names_; }
    const std::optional<CardView>& card() const { return card_; }

    // Answers to query `id`; each is shown only while that query is the
    // latest of its kind. Search results are kept in memory either way,
    // failures not.
    void take_search(std::uint64_t id, const std::string& text, Clock::time_point now,
                     std::vector<ImageSearchResult> results, std::string failure);
    void take_names(std::uint64_t id, std::vector<std::string> names, bool truncated, std::string failure);
    void take_card(std::uint64_t id, std::optional<registry::ImageCard> card, std::string failure);

    bool remembered(const std::string& text, Clock::time_point now) const;

private:
    std::vector<StoreQuery> start(Clock::time_point now);
    std::optional<StoreQuery> start_search(const std::string& text, Clock::time_point now);
    bool current(StoreQuery::Kind kind, std::uint64_t id) const;

    std::string seen_text_;
    bool pending_ = false;
    Clock::time_point changed_at_{};
    registry::StoreField field_;
    std::uint64_t next_id_ = 1;
    std::map<StoreQuery::Kind, std::uint64_t> shown_;
    std::optional<SearchView> search_;
    std::optional<NamesView> names_;
    std::optional<CardView> card_;
    // At most one search runs; a newer text waits for it, replacing any
    // other text waiting.
    std::optional<std::uint64_t> in_flight_;
    std::optional<std::string> waiting_search_;
    struct Kept {
        Clock::time_point at;
        std::vector<ImageSearchResult> results;
    };
    std::map<std::string, Kept> memory_;
};

}  // namespace vorlune

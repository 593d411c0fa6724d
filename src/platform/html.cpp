#include "platform/html.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lunaro::html {

// Every gumbo allocation carries this header, so the whole parse can be freed at once.
struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
};

class Arena {
public:
    Arena(const Budget& b) : budget_(b), start_(std::chrono::steady_clock::now()) {
        head_.prev = head_.next = &head_;
    }
    ~Arena() { release_all(); }

    static void* allocate(void* ud, std::size_t size) {
        auto* a = static_cast<Arena*>(ud);
        if (a->parsing_) {
            bool over_memory = a->used_ + size > a->budget_.memory;
            bool over_time = (++a->calls_ & 63) == 0 &&
                             std::chrono::steady_clock::now() - a->start_ > a->budget_.time;
            if (over_memory || over_time) std::longjmp(a->abort_, 1);
        }
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!b) {
            if (a->parsing_) std::longjmp(a->abort_, 1);
            std::abort();
        }
        b->size = size;
        b->next = a->head_.next;
        b->prev = &a->head_;
        a->head_.next->prev = b;
        a->head_.next = b;
        a->used_ += size;
        return b + 1;
    }

    static void deallocate(void* ud, void* p) {
        if (!p) return;
        auto* a = static_cast<Arena*>(ud);
        Block* b = static_cast<Block*>(p) - 1;
        b->prev->next = b->next;
        b->next->prev = b->prev;
        a->used_ -= b->size;
        std::free(b);
    }

    void release_all() {
        Block* b = head_.next;
        while (b != &head_) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
        head_.prev = head_.next = &head_;
        used_ = 0;
    }

    Budget budget_;
    std::chrono::steady_clock::time_point start_;
    Block head_{};
    std::size_t used_ = 0;
    unsigned calls_ = 0;
    bool parsing_ = false;
    std::jmp_buf abort_;
};

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// The tree is freed with the arena: gumbo's own destroy function recurses per level.
Document::~Document() = default;

const GumboNode* Document::root() const { return output_ ? output_->document : nullptr; }

namespace {

// No C++ object with a destructor may live in this frame: the budget check longjmps out
// of gumbo back to here.
GumboOutput* run_gumbo(Arena* arena, const GumboOptions* options, const char* data, std::size_t size) {
    GumboOutput* volatile out = nullptr;
    if (setjmp(arena->abort_) == 0) {
        arena->parsing_ = true;
        out = gumbo_parse_with_options(options, data, size);
    }
    arena->parsing_ = false;
    return out;
}

}  // namespace

std::optional<Document> parse_with(std::string_view html, const Budget& budget, bool div_fragment) {
    Document doc;
    doc.arena_ = std::make_unique<Arena>(budget);
    // gumbo may read one byte past its input: end it with NUL. The tree points into it.
    doc.input_ = std::make_unique<char[]>(html.size() + 1);
    std::memcpy(doc.input_.get(), html.data(), html.size());
    doc.input_[html.size()] = '\0';
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = doc.arena_.get();
    options.stop_on_first_error = false;
    options.max_errors = 0;  // errors are not collected
    if (div_fragment) {
        options.fragment_context = GUMBO_TAG_DIV;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    doc.output_ = run_gumbo(doc.arena_.get(), &options, doc.input_.get(), html.size());
    if (!doc.output_) {
        doc.arena_->release_all();
        return std::nullopt;
    }
    return doc;
}

std::optional<Document> parse(std::string_view html, const Budget& budget) { return parse_with(html, budget, false); }

std::optional<Document> parse_fragment(std::string_view html, const Budget& budget) {
    return parse_with(html, budget, true);
}

void walk(const GumboNode* root, const std::function<bool(const GumboNode&)>& enter,
          const std::function<void(const GumboNode&)>& leave) {
    if (!root) return;
    struct Frame {
        const GumboNode* node;
        unsigned next_child;
    };
    std::vector<Frame> stack;
    auto children_of = [](const GumboNode* n) -> const GumboVector* {
        if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
        if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
        return nullptr;
    };
    if (!enter(*root) || !children_of(root)) return;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const GumboVector* kids = children_of(f.node);
        if (!kids || f.next_child >= kids->length) {
            const GumboNode* done = f.node;
            stack.pop_back();
            if (leave) leave(*done);
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids->data[f.next_child++]);
        if (enter(*child) && children_of(child)) stack.push_back({child, 0});
    }
}

std::string tag_name(const GumboNode& element) {
    if (element.type != GUMBO_NODE_ELEMENT && element.type != GUMBO_NODE_TEMPLATE) return {};
    const GumboElement& e = element.v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return name;
}

bool is_html_element(const GumboNode& node) {
    return (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE) &&
           node.v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

}  // namespace lunaro::html

#include "platform/html.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lunaro::html {

// A bump allocator: gumbo's frees are ignored and the whole parse is released at once with the
// arena. What gumbo frees during a parse is a small share of what it allocates (about a fifth
// for ordinary mail), so counting every allocation against the budget costs little, while
// freeing a tree of millions of nodes one by one would cost as much as a third of the parse.
class Arena {
public:
    Arena(const Budget& b) : budget_(b), start_(std::chrono::steady_clock::now()) {}
    ~Arena() { release_all(); }

    static void* allocate(void* ud, std::size_t size) {
        auto* a = static_cast<Arena*>(ud);
        // Every gumbo type is aligned to at most 8 octets.
        std::size_t need = size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);
        if (a->parsing_) {
            bool over_memory = size > a->budget_.memory || a->used_ + need > a->budget_.memory;
            bool over_time = (++a->calls_ & 63) == 0 &&
                             std::chrono::steady_clock::now() - a->start_ > a->budget_.time;
            if (over_memory || over_time) std::longjmp(a->abort_, 1);
        }
        char* p = need > a->left_ ? a->add_chunk(need) : a->next_;
        if (!p) {
            if (a->parsing_) std::longjmp(a->abort_, 1);
            std::abort();
        }
        if (p != a->next_) {  // a chunk of its own
            a->used_ += need;
            return p;
        }
        a->next_ += need;
        a->left_ -= need;
        a->used_ += need;
        return p;
    }

    static void deallocate(void*, void*) {}

    void release_all() {
        while (chunks_) {
            Chunk* next = chunks_->next;
            std::free(chunks_);
            chunks_ = next;
        }
        next_ = nullptr;
        left_ = 0;
        used_ = 0;
    }

    Budget budget_;
    std::chrono::steady_clock::time_point start_;
    std::size_t used_ = 0;
    unsigned calls_ = 0;
    bool parsing_ = false;
    std::jmp_buf abort_;

private:
    static constexpr std::size_t kAlign = 8;
    static constexpr std::size_t kChunk = std::size_t{256} << 10;
    struct alignas(16) Chunk {
        Chunk* next;
    };

    // A large request gets a chunk of its own and the current one stays; otherwise a fresh chunk
    // becomes the current one. Answers where the request's memory begins, or nullptr.
    char* add_chunk(std::size_t need) {
        bool own = need > kChunk / 4;
        std::size_t size = own ? need : kChunk;
        auto* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + size));
        if (!c) return nullptr;
        c->next = chunks_;
        chunks_ = c;
        char* data = reinterpret_cast<char*>(c + 1);
        if (own) return data;
        next_ = data;
        left_ = size;
        return data;
    }

    Chunk* chunks_ = nullptr;
    char* next_ = nullptr;
    std::size_t left_ = 0;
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

// gumbo's fragment mode can empty its stack of open elements and then fails an assertion
// (`<math><head><mtext><table></table></t>` in any context), which ends the process. A fragment
// is therefore parsed as the body of a no-quirks document, which puts the tree builder where a
// div's inner HTML puts it; the body's nodes are then moved under the html element.
constexpr std::string_view kFragmentPrefix = "<!DOCTYPE html><body>";

namespace {

void hoist_body(GumboOutput* out) {
    GumboNode* html = out->root;
    if (!html || html->type != GUMBO_NODE_ELEMENT) return;
    GumboNode* body = nullptr;
    const GumboVector& top = html->v.element.children;
    for (unsigned i = 0; i < top.length; ++i) {
        auto* n = static_cast<GumboNode*>(top.data[i]);
        if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) body = n;
    }
    if (!body) return;
    html->v.element.children = body->v.element.children;
    body->v.element.children = kGumboEmptyVector;
    GumboVector& kids = html->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        auto* n = static_cast<GumboNode*>(kids.data[i]);
        n->parent = html;
        n->index_within_parent = i;
    }
}

}  // namespace

std::optional<Document> parse_with(std::string_view html, const Budget& budget, bool fragment) {
    Document doc;
    doc.arena_ = std::make_unique<Arena>(budget);
    std::string_view prefix = fragment ? kFragmentPrefix : std::string_view{};
    std::size_t size = prefix.size() + html.size();
    // gumbo may read one byte past its input: end it with NUL. The tree points into it.
    doc.input_ = std::make_unique<char[]>(size + 1);
    if (!prefix.empty()) std::memcpy(doc.input_.get(), prefix.data(), prefix.size());
    if (!html.empty()) std::memcpy(doc.input_.get() + prefix.size(), html.data(), html.size());
    doc.input_[size] = '\0';
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = doc.arena_.get();
    options.stop_on_first_error = false;
    options.max_errors = 0;  // errors are not collected
    doc.output_ = run_gumbo(doc.arena_.get(), &options, doc.input_.get(), size);
    if (!doc.output_) {
        doc.arena_->release_all();
        return std::nullopt;
    }
    if (fragment) hoist_body(doc.output_);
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

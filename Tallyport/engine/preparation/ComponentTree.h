#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyport {

// A tree of "/"-separated path components, one `Node` value per path met, so that a file's folders
// are reached one name at a time from its parent's rather than each folder's whole path copied and
// looked up again (a deep tree's paths hold hundreds of folders). The root is the empty path.
template <typename Node>
class ComponentTree {
public:
    static constexpr std::size_t root = 0;

    // The node of `name` below `parent`, made (with a default value) where it is new.
    std::size_t child(std::size_t parent, std::string_view name) {
        const auto [at, made] = children_.try_emplace({parent, std::string(name)}, nodes_.size());
        if (made) nodes_.emplace_back();
        return at->second;
    }
    // Good until the next `child`.
    Node& at(std::size_t node) { return nodes_[node]; }

private:
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
};

}  // namespace tallyport

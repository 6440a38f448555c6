/*
 * Supplies a small decision tree as JSON text, together with a plain function that gives its
 * expected output.
 */
#ifndef TESTS_AI_DECISION_TREE_DTREEFIXTURES_H_
#define TESTS_AI_DECISION_TREE_DTREEFIXTURES_H_

#include <sstream>
#include <string>

namespace ulvarix {
namespace dtree_fixtures {

// x0 < 0.5 -> 0.25; otherwise x2 < 1.5 -> 0.5, else 1.0. Feature 1 is never tested.
inline std::string treeJson(const std::string& node2 = "[3, 4, 2, 1.5, 0.3, 4, 4.0]")
{
  // A leaf's output is its second value over the sum: [3, 1] gives 0.25. Another node2 replaces
  // the right inner node while its children stay.
  return R"({"n_features_": 3, "tree_": {"node_count": 5, "max_depth": 2,
    "nodes": [[1, 2, 0, 0.5, 0.5, 8, 8.0], [-1, -1, -2, -2.0, 0.4, 4, 4.0], )" +
         node2 + R"(, [-1, -1, -2, -2.0, 0.5, 2, 2.0], [-1, -1, -2, -2.0, 0.0, 2, 2.0]],
    "values": [[[4.0, 4.0]], [[3.0, 1.0]], [[1.0, 3.0]], [[1.0, 1.0]], [[0.0, 2.0]]]}})";
}

inline double expectedLeaf(double x0, double x2)
{
  if (x0 < 0.5)
    return 0.25;
  return x2 < 1.5 ? 0.5 : 1.0;
}

} // namespace dtree_fixtures
} // namespace ulvarix

#endif /* TESTS_AI_DECISION_TREE_DTREEFIXTURES_H_ */

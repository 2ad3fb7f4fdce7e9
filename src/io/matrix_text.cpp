#include "io/matrix_text.hpp"

namespace sf {

void write_matrix_text(std::ostream&, const Eigen::Ref<const Eigen::MatrixXd>&) {}

}  // namespace sf

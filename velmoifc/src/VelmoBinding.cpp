/*
 * Explicitly instantiates the VelmoBinding template for CCP, UTF8 and W, each with 313asc, 313uni
 * and 314, so their member definitions are compiled in this translation unit.
 */
#include "velmoifc/VelmoBinding.h"

namespace velmoifc_2_21 {

template class VelmoBinding<Flavour_CCP_313asc>;
template class VelmoBinding<Flavour_CCP_313uni>;
template class VelmoBinding<Flavour_CCP_314>;
template class VelmoBinding<Flavour_UTF8_313asc>;
template class VelmoBinding<Flavour_UTF8_313uni>;
template class VelmoBinding<Flavour_UTF8_314>;
template class VelmoBinding<Flavour_W_313asc>;
template class VelmoBinding<Flavour_W_313uni>;
template class VelmoBinding<Flavour_W_314>;

}  // namespace velmoifc_2_21

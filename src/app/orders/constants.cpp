/*
 * Defines the fixed lists of the order vocabulary, built once at program start and read in the
 * order written here.
 */
#include "app/orders/constants.h"

namespace zv::orders {

const std::vector<std::string> STATUS_LABELS = {
    core::STATUS_RECEIVED, core::STATUS_ANALYSIS, core::STATUS_AWAITING_APPROVAL, core::STATUS_AWAITING_PART,
    core::STATUS_REPAIR,   core::STATUS_READY,    core::STATUS_DELIVERED,         core::STATUS_CANCELLED};

// The keys are stored in each saved checklist and form the field names ("check_tela"), so renaming
// one cuts it off from answers already stored. Their order is also that of the stored text.
const std::vector<std::pair<std::string, std::string>> CHECKLIST_ITEMS = {
    {"carcaca", "Carcaça"},
    {"tela", "Tela"},
    {"tampa_traseira", "Tampa traseira"},
    {"cameras", "Câmeras"},
    {"biometria", "Biometria"},
    {"botoes", "Botões"},
    {"alto_falante", "Alto-falante"},
    {"microfone", "Microfone"},
    {"conector_carga", "Conector de carga"},
    {"aparelho_liga", "Aparelho liga?"},
    {"face_id", "Face ID / Reconhecimento facial"},
    {"wifi", "Wi-Fi"},
    {"bluetooth", "Bluetooth"},
    {"bateria", "Bateria"}};

const std::vector<std::string> CHECKLIST_SKIP_REASONS = {
    "Aparelho não liga", "Tela quebrada ou sem imagem", "Aparelho bloqueado ou sem senha",
    "Risco de agravar o dano ao testar", "Cliente não autorizou os testes", "Outro motivo"};

}  // namespace zv::orders

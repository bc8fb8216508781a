// The attachments' template pieces render with the values the order pages give them.
#include "app/orders/attachments.h"
#include "app/web/template/template.h"

#include <gtest/gtest.h>

namespace zv::orders {
namespace {

// Renders pieces of _order_attachments.html on their own and searches the HTML for the parts that
// matter. Each test passes a short template call and its data to this helper, which puts the
// import line in front and supplies url_for, so no web server or database is needed. The checks
// look for exact fragments, so a change in attribute order or spacing in the template makes them
// fail even if the page looks the same.
std::string render(const std::string& source, const tmpl::Value& data) {
  tmpl::Environment env(std::filesystem::path(ZV_SOURCE_DIR) / "templates");
  // Stands in for the application's route function and yields paths such as /uploads/7/x.png. It
  // looks up order_id and filename by name, so the templates must pass both as named arguments.
  const tmpl::Function url_for = [](const tmpl::CallArgs& args) {
    return tmpl::Value("/uploads/" + args.find("order_id")->dump() + "/" + args.find("filename")->get<std::string>());
  };
  return env.render_string(
      "{% from '_order_attachments.html' import unlock_fields, signature_pad, photo_picker, pattern_view, "
      "signatures_view, photo_gallery %}" + source,
      data, {{"url_for", url_for}});
}

// Feeds the real output of pattern_display into the template, which ties the two together: the
// line runs through all five points and the start circle sits on the first, 18,18.
TEST(AttachmentPartials, DrawThePatternWithItsStartDot) {
  const PatternDisplay shown = pattern_display("1-2-3-6-9");
  const std::string html =
      render("{{ pattern_view(display) }}", {{"display", {{"sequence", shown.sequence}, {"points", shown.points}}}});
  EXPECT_NE(html.find(R"(points="18,18 50,18 82,18 82,50 82,82")"), std::string::npos) << html;
  EXPECT_NE(html.find(R"(<circle cx="18" cy="18" r="9" class="pattern-view-start">)"), std::string::npos) << html;
  EXPECT_NE(html.find("Padrão de desenho 1-2-3-6-9"), std::string::npos);
  // An empty sequence must not draw an svg at all.
  EXPECT_EQ(render("{{ pattern_view(display) }}", {{"display", {{"sequence", tmpl::Value::array()}, {"points", ""}}}})
                .find("<svg"),
            std::string::npos);
}

// Renders the same data twice. The first pass proves that the password does appear when unmasked,
// which gives meaning to its absence in the second.
TEST(AttachmentPartials, MaskTheUnlockDataForThoseWhoMayNotSeeIt) {
  const tmpl::Value data = {{"type", UNLOCK_PASSWORD}, {"password", "segredo-9"}, {"pattern", "1-2-3-6"}};
  const std::string shown = render("{{ unlock_fields(type, password, pattern) }}", data);
  EXPECT_NE(shown.find(R"(value="segredo-9")"), std::string::npos);
  EXPECT_NE(shown.find(R"(<option value="Senha/PIN" selected>)"), std::string::npos);
  EXPECT_NE(shown.find(R"(data-dot="9")"), std::string::npos);
  const std::string masked = render("{{ unlock_fields(type, password, pattern, masked=true) }}", data);
  // The values must be missing from the markup itself, as hiding them by style would still send
  // them to the browser.
  EXPECT_EQ(masked.find("segredo-9"), std::string::npos);
  EXPECT_EQ(masked.find("1-2-3-6"), std::string::npos);
  EXPECT_NE(masked.find("data-masked"), std::string::npos);
}

TEST(AttachmentPartials, ShowSignaturesPhotosAndThePicker) {
  // The second photo has an empty thumbnail name, so the gallery has to show the full image in its
  // place.
  const tmpl::Value photos = {{{"id", 3}, {"filename", "foto_1_aaaaaa.webp"}, {"thumbnail_filename", "miniatura_1_aaaaaa.webp"},
                               {"original_name", "Foto do aparelho.JPG"}},
                              {{"id", 4}, {"filename", "foto_2_bbbbbb.png"}, {"thumbnail_filename", ""}, {"original_name", "x.png"}}};
  const std::string gallery = render("{{ photo_gallery(photos, 7) }}", {{"photos", photos}});
  EXPECT_NE(gallery.find(R"(href="/uploads/7/foto_1_aaaaaa.webp")"), std::string::npos) << gallery;
  EXPECT_NE(gallery.find(R"(src="/uploads/7/miniatura_1_aaaaaa.webp")"), std::string::npos);
  EXPECT_NE(gallery.find(R"(src="/uploads/7/foto_2_bbbbbb.png")"), std::string::npos);

  const std::string picker = render("{{ photo_picker(photos, 7) }}", {{"photos", photos}});
  // The deletion field carries the photo's row id, not its file name.
  EXPECT_NE(picker.find(R"(name="delete_photos" value="3")"), std::string::npos) << picker;
  EXPECT_NE(picker.find(R"(name="photos" type="file" multiple)"), std::string::npos);

  // One signature is stored and the other is empty, so both branches show up in one rendering: an
  // image for the client and the text "Não assinada" for the technician.
  const std::string signatures = render("{{ signatures_view(order) }}",
                                        {{"order", {{"id", 7}, {"client_signature", "assinatura_cliente_1.png"},
                                                    {"technician_signature", ""}}}});
  EXPECT_NE(signatures.find(R"(src="/uploads/7/assinatura_cliente_1.png")"), std::string::npos) << signatures;
  EXPECT_NE(signatures.find("Não assinada"), std::string::npos);

  // The first argument becomes the name of the form field, which has to match what the receiving
  // form handler reads.
  const std::string pad = render("{{ signature_pad('client_signature', 'Assinatura do cliente') }}", {});
  EXPECT_NE(pad.find(R"(name="client_signature")"), std::string::npos);
  EXPECT_NE(pad.find("Limpar"), std::string::npos);
}

}  // namespace
}  // namespace zv::orders

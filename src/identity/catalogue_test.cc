#include "identity/catalogue.h"

#include <gtest/gtest.h>

#include <string_view>

namespace corvos {
namespace {

struct Case {
  std::string_view input;
  std::string_view want;
};

TEST(NormalizeModel, EveryCatalogueRow) {
  const Case cases[] = {
      // Aliases.
      {"s9", "Antminer S9"},
      {"s19j", "Antminer S19j"},
      {"s19jpro", "Antminer S19j Pro"},
      {"s19j-pro", "Antminer S19j Pro"},
      {"s19jpro-bb", "Antminer S19j Pro"},
      {"s19j-pro-bb", "Antminer S19j Pro"},
      {"s19kpro", "Antminer S19K Pro"},
      {"s19k-pro", "Antminer S19K Pro"},
      {"am3-aml-s19k", "Antminer S19K Pro"},
      {"s19xp", "Antminer S19 XP"},
      {"s19-xp", "Antminer S19 XP"},
      {"am3-aml-s19xp", "Antminer S19 XP"},
      {"s21", "Antminer S21"},
      {"am3-aml-s21", "Antminer S21"},
      // Code rewrites, then the display name of the code they stand for.
      {"am2-s19jpro-zynq", "Antminer S19j Pro"},
      {"am2-s19jpro", "Antminer S19j Pro"},
      // Registry codes with a display name.
      {"am1-s9", "Antminer S9"},
      {"am1-s9i", "Antminer S9i"},
      {"am1-s9j", "Antminer S9j"},
      {"am1-s9se", "Antminer S9 SE"},
      {"am1-s11", "Antminer S11"},
      {"am1-s15", "Antminer S15"},
      {"am1-t15", "Antminer T15"},
      {"am1-t9plus", "Antminer T9+"},
      {"am2-s19j", "Antminer S19j Pro"},
      {"am2-s19", "Antminer S19"},
      {"am2-s19pro", "Antminer S19 Pro"},
      {"am2-s17p", "Antminer S17 / S17 Pro"},
      {"am2-s17plus", "Antminer S17+"},
      {"am2-t17", "Antminer T17"},
      {"am2-t17plus", "Antminer T17+"},
      {"am2-s17e", "Antminer S17e"},
      {"am2-t17e", "Antminer T17e"},
      {"am2-t19", "Antminer T19"},
      {"am3-bb-s19jpro", "Antminer S19j Pro"},
      {"am3-s21", "Antminer S21"},
      {"am3-s21pro", "Antminer S21 Pro"},
      {"am3-s21xp", "Antminer S21 XP"},
      {"am3-t21", "Antminer T21"},
      {"am3-s19k", "Antminer S19K Pro"},
      {"am3-s19xp", "Antminer S19 XP"},
      {"am3-s19jxp", "Antminer S19j XP"},
      {"am3-s19jproplus", "Antminer S19j Pro+"},
      {"am3-s19jproa", "Antminer S19j Pro A"},
      {"am3-s19jpro-aml", "Antminer S19j Pro"},
      {"cv1835-s19jpro", "Antminer S19j Pro"},
      {"bcb100-s19jpro", "Antminer S19j Pro"},
      // Registry codes without one come back as they are.
      {"am1-s9k", "am1-s9k"},
      {"am1-s9-hydro", "am1-s9-hydro"},
      {"am2-s19j-classic", "am2-s19j-classic"},
      {"am2-s19i", "am2-s19i"},
      {"am2-s19a", "am2-s19a"},
      {"am2-s19plus", "am2-s19plus"},
      {"am3-bb", "am3-bb"},
      {"amlogic-s21plus", "amlogic-s21plus"},
      {"am3-s19kpro", "am3-s19kpro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, normalize_model(c.input));
  }
}

TEST(NormalizeModel, CaseTrimmingAndPassThrough) {
  const Case cases[] = {
      // Keys match after trimming and ASCII lower-casing.
      {" \tS19JPro\r\n", "Antminer S19j Pro"},
      {"AM2-S19JPRO-ZYNQ", "Antminer S19j Pro"},
      {"\xE3\x80\x80" "am1-T9PLUS" "\xC2\xA0", "Antminer T9+"},
      // A registry code without a display name keeps its own capitals.
      {"AM3-bb", "AM3-bb"},
      {" am3-bb\n", "am3-bb"},
      // Display names are not keys; unknown text comes back trimmed, in its case.
      {"Antminer S19j Pro", "Antminer S19j Pro"},
      {"  Bespoke Rig 9000 \n", "Bespoke Rig 9000"},
      {"unknown", "unknown"},
      // Whole-text matches only: no prefixes, no substrings.
      {"s19jpro2", "s19jpro2"},
      {"am2-s19j pro", "am2-s19j pro"},
      // Only ASCII letters change case: the Kelvin sign is not a "k".
      {"s19\xE2\x84\xAApro", "s19\xE2\x84\xAApro"},
      // Blank input gives empty text.
      {"", ""},
      {" \n\t\xE2\x80\x83", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, normalize_model(c.input));
  }
}

}  // namespace
}  // namespace corvos

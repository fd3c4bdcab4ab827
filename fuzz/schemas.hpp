// The bank schemas the seeds are written with and the record target decodes by: banks of the seed
// generator's events and of the sample files.
#pragma once

#include <array>
#include <string_view>

#include "schema/dict.hpp"

namespace brevla::fuzz {

inline constexpr std::array<std::string_view, 6> kSchemaTexts = {
    "{fz::hits/300/1}{id/I,e/F,flag/B}",
    "{fz::tracks/300/2}{p/D,n/S,mask/L,xyz/F#3}",
    "{fz::comp/300/9}{v/B}",
    "{bench::event/200/1}{run/I,evnum/L,nhits/S,ntracks/B,weight/F,beam/D}",
    "{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D,mask/L}",
    "{bench::tracks/200/3}{pid/I,charge/B,px/F,py/F,pz/F,chi2/D}",
};

inline Dict seed_dictionary() {
    Dict dict;
    for (std::string_view text : kSchemaTexts) {
        if (auto schema = Schema::parse_text(text)) (void)dict.try_add(std::move(*schema));
    }
    return dict;
}

}  // namespace brevla::fuzz

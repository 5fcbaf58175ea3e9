// Long lists drawn a screenful at a time.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <vector>

namespace vorlune::ui {

// Draws only the rows in view: `rows` holds the indices to show.
template <class Row>
void clipped_rows(const std::vector<std::size_t>& rows, Row draw_row) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            ImGui::PushID(static_cast<int>(rows[i]));
            draw_row(rows[i]);
            ImGui::PopID();
        }
}

}  // namespace vorlune::ui

/*
 * Draws the form that starts a container from an image and keeps its state between frames. Showing
 * it fills the options from the image's last start or spawns a fetch of its defaults, which are
 * taken in only while loading is set. Drawing edits the options in place and, on a start button,
 * resolves and checks them, spawning the run only if no problem was found. Reports then bring the
 * run's stages back, and busy holds off another start until one comes that is no longer waiting.
 */
#include "ui/run_form.h"

#include "images/run_with_options.h"
#include "messages/runtime.h"
#include "ui/link_opener.h"
#include "ui/port_links.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace vorlune {
namespace {

// A button that shows whether its choice is the one taken.
bool choice(const char* text, bool selected) {
    // The push and the pop test the same parameter, which a click cannot change, so the style
    // stack stays balanced. Callers flip their own value after the return.
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
    const bool clicked = ui::button(text);
    if (selected) ImGui::PopStyleColor();
    return clicked;
}

void field(const char* id, std::string& text, float width) {
    ImGui::SetNextItemWidth(width * ui::scale());
    ui::text_field(id, text);
}

// Called after a row loop, so that indices and references inside the loop stay valid. SIZE_MAX
// stands for no row marked, as it is never below the size. With three rows and 1 marked, rows 0
// and 2 remain as 0 and 1.
template <class T>
void erase_marked(std::vector<T>& rows, std::size_t& marked) {
    if (marked < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(marked));
    marked = SIZE_MAX;
}

// The image's declared ports past those published at first, each with a way to publish it.
void unpublished_rows(std::vector<PortOption>& ports) {
    const auto count = std::count_if(ports.begin(), ports.end(), [](const PortOption& p) { return !p.publish; });
    if (count == 0) return;
    ui::dimmed_label(count == 1 ? std::string("1 more port is declared and not published")
                                : std::to_string(count) + " more ports are declared and not published");
    for (std::size_t i = 0; i < ports.size(); ++i) {
        PortOption& port = ports[i];
        if (port.publish) continue;
        // The index in the whole vector, not among the rows shown: with ports 0 and 2 published,
        // the one row here has the ID 1.
        ImGui::PushID(static_cast<int>(i));
        // Only the flag changes. port_rows reads it after this call, so the port moves to the
        // editable rows in the same frame.
        if (ui::button("Publish")) port.publish = true;
        ImGui::SameLine();
        ui::label(port.container_port + "/" + port.protocol);
        ImGui::PopID();
    }
}

void port_rows(std::vector<PortOption>& ports) {
    ui::label("Published ports");
    // Above the published rows, which may be many: seen without scrolling.
    unpublished_rows(ports);
    std::size_t removed = SIZE_MAX;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        PortOption& port = ports[i];
        if (!port.publish) continue;
        ImGui::PushID(static_cast<int>(i));
        // The buttons first, as on the pages: a long field pushes only text out of view.
        if (ui::button("Remove port")) removed = i;
        ImGui::SameLine();
        field("##container_port", port.container_port, 60);
        ImGui::SameLine();
        // The label itself names the value in force, so the button is not drawn as taken; a click
        // swaps the two.
        if (choice(port.protocol == "udp" ? "udp" : "tcp", false))
            port.protocol = port.protocol == "udp" ? "tcp" : "udp";
        ImGui::SameLine();
        ui::label("on");
        ImGui::SameLine();
        if (choice(port.all_interfaces ? "all interfaces" : "127.0.0.1", false))
            port.all_interfaces = !port.all_interfaces;
        ImGui::SameLine();
        if (choice("any free", port.any_free)) port.any_free = !port.any_free;
        // Hiding the field leaves its text in the option, so it is back when "any free" is
        // switched off.
        if (!port.any_free) {
            ImGui::SameLine();
            field("##host_port", port.host_port, 60);
        }
        ImGui::PopID();
    }
    erase_marked(ports, removed);
    if (ui::button("Add port")) ports.push_back({});
}

void volume_rows(std::vector<VolumeOption>& volumes, const std::vector<std::string>& names, EngineSide engine) {
    ui::label("Volumes");
    std::size_t removed = SIZE_MAX;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        VolumeOption& volume = volumes[i];
        ImGui::PushID(static_cast<int>(i));
        // Read before the button below can change the kind, so the whole row keeps the kind it had
        // when the frame began.
        const bool named = volume.kind == VolumeOption::Kind::named;
        if (ui::button("Remove volume")) removed = i;
        ImGui::SameLine();
        if (choice("read-only", volume.read_only)) volume.read_only = !volume.read_only;
        ImGui::SameLine();
        // A remote engine gets named volumes only.
        if (engine != EngineSide::remote) {
            if (choice(named ? "named volume" : "host folder", false))
                volume.kind = named ? VolumeOption::Kind::host_folder : VolumeOption::Kind::named;
            ImGui::SameLine();
        }
        field("##source", volume.source, 120);
        ImGui::SameLine();
        ui::label("at");
        ImGui::SameLine();
        field("##target", volume.target, 100);
        if (named && volume.source.empty()) {
            ImGui::SameLine();
            // Needs one name per volume in the same order. The caller makes them just before this
            // call, and rows are added or erased only after the loop, so the index stays in step.
            ui::dimmed_label(names[i]);
        }
        ImGui::PopID();
    }
    erase_marked(volumes, removed);
    if (ui::button("Add volume")) volumes.push_back({});
}

void env_rows(std::vector<std::string>& env) {
    ui::label("Environment (KEY=VALUE)");
    std::size_t removed = SIZE_MAX;
    for (std::size_t i = 0; i < env.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (ui::button("Remove line")) removed = i;
        ImGui::SameLine();
        field("##env", env[i], 320);
        ImGui::PopID();
    }
    erase_marked(env, removed);
    if (ui::button("Add line")) env.emplace_back();
}

// The choice is written at once, so buttons drawn after the clicked one already show it.
void restart_choices(RestartPolicy& restart) {
    ui::label("Restart");
    ImGui::SameLine();
    if (choice("never", restart == RestartPolicy::no)) restart = RestartPolicy::no;
    ImGui::SameLine();
    if (choice("on failure (5 tries)", restart == RestartPolicy::on_failure)) restart = RestartPolicy::on_failure;
    ImGui::SameLine();
    if (choice("unless stopped", restart == RestartPolicy::unless_stopped)) restart = RestartPolicy::unless_stopped;
}

}  // namespace

void RunForm::show(const PageContext& context, const std::string& image_name) {
    open = true;
    raise = true;
    image = image_name;
    problems.clear();
    report.clear();
    busy = false;
    // Remembered options win over the image's own settings and need no fetch. With loading off, an
    // answer still on its way from an earlier fetch is ignored.
    if (const auto last = last_used.find(image); last != last_used.end()) {
        options = last->second;
        loading = false;
        return;
    }
    // Only the image is set until the defaults come. If they cannot be read, the form goes on from
    // these options.
    options = RunOptions{.image = image};
    loading = true;
    // Needs a connected client; only the remembered case above does without one.
    spawn(fetch_run_defaults(*context.docker, context.sender, image));
}

void RunForm::apply(RunDefaults defaults) {
    // An answer counts only while the form waits for that very image. Show "a" and then "b", and
    // the answer for "a" is dropped, as is one that comes after the form was closed.
    if (!open || !loading || defaults.image != image) return;
    loading = false;
    if (defaults.inspected)
        options = default_run_options(defaults.image, *defaults.inspected);
    else
        report = "The image's settings could not be read; the form starts empty.";
}

void RunForm::apply(RunReport run) {
    if (!run.open_target.empty()) open_link(run.open_target);
    // The form may show another image by now; that run's text and stage must not touch it.
    if (run.image != image) return;
    busy = run.stage == RunReport::Stage::waiting;
    report = std::move(run.text);
}

void RunForm::draw(const PageContext& context) {
    if (!open || !context.docker) return;
    const DockerClient& docker = *context.docker;
    ImGui::SetNextWindowSize(ImVec2(600 * ui::scale(), 460 * ui::scale()), ImGuiCond_Appearing);
    // The pivot of one half puts the window's middle, not its corner, on the centre. The condition
    // applies this each time the window appears, so it can be moved while it is open.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // Must come before Begin. Clearing raise makes this happen once; otherwise the form would take
    // the focus back every frame.
    if (raise) ImGui::SetNextWindowFocus();
    raise = false;
    if (!ImGui::Begin("Run###run_form", &open, ImGuiWindowFlags_NoCollapse)) {
        ImGui::End();
        return;
    }
    ui::heading("Run");
    ImGui::SameLine();
    ui::label(image);
    if (loading) {
        ui::spinner();
        ImGui::SameLine();
        ui::label("Reading the image's settings");
        ImGui::End();
        return;
    }
    const EngineSide engine = engine_side(docker);
    // The actions and what they said above the fields, which scroll below them.
    const bool start = ui::button("Start");
    ImGui::SameLine();
    const bool start_and_open = ui::button("Start and open");
    ImGui::SameLine();
    if (ui::button("Close")) open = false;
    if ((start || start_and_open) && !busy) {
        // The folders as resolved now are both what is checked and what is sent.
        RunRequest request{with_resolved_folders(options, engine, host_paths), engine, host_paths};
        // Checks the resolved copy that will be sent, while options keeps what was typed. The
        // assignment also clears the problems of the try before.
        problems = check_run_options(request.options, engine, host_paths);
        request.open_wait = open_wait;
        if (start_and_open) {
            // Takes the first row that is both published and TCP: with 53/udp published, 80/tcp
            // not published and 8080/tcp published, it is 8080.
            const auto first = std::find_if(options.ports.begin(), options.ports.end(),
                                            [](const PortOption& p) { return p.publish && p.protocol == "tcp"; });
            if (first != options.ports.end()) {
                Port bound;
                bound.ip = first->all_interfaces ? "" : "127.0.0.1";
                request.open_host = port_host(docker.link_host(), bound);
                if (!request.open_host)
                    problems.push_back({"port " + std::to_string(first - options.ports.begin() + 1) + ": host address",
                                        "127.0.0.1 of the engine's machine cannot be opened from here"});
            } else {
                problems.push_back({"ports", "no published TCP port to open"});
            }
        }
        if (problems.empty()) {
            // Remembered as typed and before the outcome is known, so the options of a run that
            // fails come back too.
            last_used[image] = options;
            busy = true;
            report = "Starting";
            spawn(run_with_options(docker, context.sender, std::move(request)));
        }
    }
    for (const FieldProblem& problem : problems) ui::label(problem.field + ": " + problem.text);
    if (!report.empty()) ui::label(report);
    ImGui::BeginChild("fields");
    ui::label("Name");
    ImGui::SameLine();
    field("##name", options.name, 200);
    if (options.name.empty()) {
        ImGui::SameLine();
        ui::dimmed_label("a fresh random name");
    }
    port_rows(options.ports);
    // The names are made anew each frame, so they follow the name field as it is edited; "<name>"
    // stands in while that is empty.
    volume_rows(options.volumes, volume_names(options, options.name.empty() ? "<name>" : options.name), engine);
    env_rows(options.env);
    restart_choices(options.restart);
    ImGui::EndChild();
    ImGui::End();
}

}  // namespace vorlune

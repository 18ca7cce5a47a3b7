// SPDX-License-Identifier: MIT
// The record of the power-cut stage (tests/machine/powercut/stage), read into boots, and the
// check of each boot's runs up to its cut; the device's test and the host's test of recorded
// fixtures share them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// One boot of the machine: the state that the last cut left, then the runs until this cut.
struct boot {
    int number = -1;
    std::string kind; // the cut that ends this boot: write, wait, exit, random; "" for none
    int target = -1;  // the run that it cuts
    int delay = 0;    // in ms, after the point that the kind names
    bool mounted = true;
    bool has_value = false;
    std::string value;                          // the bytes of db/wifi/bssid_address
    std::map<std::string, std::string> entries; // in the key's folder: name -> bytes
    int fsck = -1;
    std::vector<std::string> notes;     // what e2fsck said, and the guest's problems
    std::map<int, std::string> started; // run -> the address on wlan0, before the cut
    std::map<int, int> exited;          // run -> exit status, before the cut
    std::vector<int> refused;           // runs whose value the store refused before the cut
    bool cut = false;
    // The runs' lines after the cut: what the machine did once its disk was gone, which says
    // nothing against the store (the stage freezes the machine at the cut, so there are none).
    std::vector<std::string> after_cut;
};

struct record {
    std::vector<boot> boots;
    std::string draw;
    int seconds = -1;
    std::string problem;
};

inline std::string unhex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

/// Returns the record in the file PATH; its problem says what was wrong with the file.
inline record read_record(const std::string &path)
{
    record r;
    std::ifstream in(path);
    if (!in) {
        r.problem = "no record at " + path + " (did powercut.run run?)";
        return r;
    }
    boot *b = nullptr;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word, what;
        words >> word;
        if (word == "draw") {
            words >> r.draw;
        } else if (word == "end") {
            words >> r.seconds;
        } else if (word == "boot") {
            r.boots.emplace_back();
            b = &r.boots.back();
            words >> b->number;
        } else if (b == nullptr) {
            r.problem = "a line before the first boot: " + line;
        } else if (b->cut && (word == "start" || word == "exit" || word == "refused")) {
            b->after_cut.push_back(line);
        } else if (word == "plan") {
            words >> b->kind >> b->target >> b->delay;
        } else if (word == "state") {
            words >> what;
            if (what == "value") {
                b->has_value = true;
                std::string hex;
                words >> hex;
                b->value = unhex(hex);
            } else if (what == "entry") {
                std::string hex;
                words >> what >> hex;
                b->entries[what] = unhex(hex);
            } else if (what == "unmountable") {
                b->mounted = false;
            } else if (what != "nothing") {
                r.problem = "an unknown state: " + line;
            }
        } else if (word == "fsck") {
            words >> b->fsck;
        } else if (word == "fsck-says" || word == "problem") {
            b->notes.push_back(line);
        } else if (word == "start") {
            int run = -1;
            words >> run >> what;
            b->started[run] = what;
        } else if (word == "exit") {
            int run = -1, status = -1;
            words >> run >> status;
            b->exited[run] = status;
        } else if (word == "refused") {
            int run = -1;
            words >> run;
            b->refused.push_back(run);
        } else if (word == "cut") {
            b->cut = true;
        } else {
            r.problem = "an unknown line: " + line;
        }
    }
    return r;
}

/// Returns the address that run N puts on wlan0, as ready stores it (UPPER) or as set.
inline std::string address_of(int run, bool upper)
{
    char text[18];
    snprintf(text, sizeof text, upper ? "0A:BC:DE:%02X:%02X:%02X" : "0a:bc:de:%02x:%02x:%02x",
             run >> 16 & 255, run >> 8 & 255, run & 255);
    return text;
}

/// Returns what went wrong in the boots' runs before their cuts, one line each; none when
/// every boot but the last was cut at a run that started, every run had its own address, and
/// every run that ended before the cut exited 0 with its value taken by the store.
inline std::vector<std::string> run_faults(const record &r)
{
    if (!r.problem.empty())
        return {r.problem};
    if (r.boots.size() < 2)
        return {"fewer than two boots"};
    std::vector<std::string> faults;
    for (const boot &b : r.boots) {
        const std::string at = "boot " + std::to_string(b.number) + ": ";
        const bool last = &b == &r.boots.back();
        if (b.cut == last)
            faults.push_back(at + (last ? "the last boot was cut" : "no cut"));
        if (b.kind.empty() != last)
            faults.push_back(at + (last ? "the last boot has a plan" : "no plan"));
        if (!last && b.started.count(b.target) == 0)
            faults.push_back(at + "run " + std::to_string(b.target) +
                             ", the one to cut, never started");
        for (const auto &[run, address] : b.started)
            if (address != address_of(run, false))
                faults.push_back(at + "run " + std::to_string(run) + " had " + address);
        for (const auto &[run, status] : b.exited)
            if (status != 0)
                faults.push_back(at + "run " + std::to_string(run) + " exited " +
                                 std::to_string(status));
        for (const int run : b.refused)
            faults.push_back(at + "the store refused run " + std::to_string(run) +
                             "'s value before the cut");
    }
    if (r.seconds < 0)
        faults.push_back("the record has no end");
    return faults;
}

/// Returns true when a run of boot B exited 0 before its cut.
inline bool exited_0(const boot &b)
{
    return std::any_of(b.exited.begin(), b.exited.end(),
                       [](const std::pair<const int, int> &e) { return e.second == 0; });
}

/// Returns true when NAME is one of the store's temporary files.
inline bool is_temporary(const std::string &name)
{
    static const std::regex temp_re(R"(^\.vconf-\d+-\d+\.tmp$)");
    return std::regex_match(name, temp_re);
}

/// Returns the run that boot B's cut interrupted: the last one started before the cut, when it
/// had not exited; -1 when the cut came between runs. Often the plan's target, but a cut
/// planned late in a run may find the next one already started.
inline int interrupted(const boot &b)
{
    if (!b.cut || b.started.empty())
        return -1;
    const int last = b.started.rbegin()->first;
    return b.exited.count(last) == 0 ? last : -1;
}

// What the checks of the values found, for the stage's output.
struct figures {
    std::map<std::string, int> cuts; // by kind
    int runs = 0, acknowledged = 0, newer = 0, nothing = 0, temporary = 0, most = 0, clean = 0;
};

/// Returns what the cuts left wrong, one line each, and counts in F what they left; none when
/// every boot found a clean disk whose key held a whole, upper-cased address that a run had
/// been asked to store, no older than the last run that had exited 0 before the cut, and at
/// most one temporary file, the interrupted run's own or one that no run since has passed by.
inline std::vector<std::string> value_faults(const record &r, figures &f)
{
    if (!r.problem.empty())
        return {r.problem};
    static const std::regex address_re("^([0-9A-F]{2}:){5}[0-9A-F]{2}$");
    std::vector<std::string> faults;
    std::map<std::string, int> asked; // upper-cased address -> run, of every run started so far
    int acknowledged = -1;            // the newest run that had exited 0 before the last cut
    const boot *before = nullptr;     // the boot that the last cut ended
    for (const boot &b : r.boots) {
        const std::string at =
            "boot " + std::to_string(b.number) +
            (before != nullptr ? ", after a cut at " + before->kind + " of run " +
                                     std::to_string(before->target) + " + " +
                                     std::to_string(before->delay) + " ms: "
                               : ", on a fresh disk: ");
        if (!b.mounted)
            faults.push_back(at + "the disk did not mount");
        if (b.fsck != 0)
            faults.push_back(at + "e2fsck said " + std::to_string(b.fsck));
        for (const std::string &note : b.notes)
            faults.push_back(at + note);
        f.clean += b.fsck == 0;
        if (b.has_value) {
            if (!std::regex_match(b.value, address_re))
                faults.push_back(at + "the value '" + b.value + "' is no address in upper case");
            const auto found = asked.find(b.value);
            if (found == asked.end()) {
                faults.push_back(at + "no run was asked to store '" + b.value + "'");
            } else {
                if (found->second < acknowledged)
                    faults.push_back(at + "'" + b.value + "' is run " +
                                     std::to_string(found->second) + "'s, but run " +
                                     std::to_string(acknowledged) + " had exited 0");
                f.acknowledged += found->second == acknowledged;
                f.newer += found->second > acknowledged;
            }
        } else {
            if (acknowledged != -1)
                faults.push_back(at + "nothing stored, but run " + std::to_string(acknowledged) +
                                 " had exited 0");
            f.nothing += before != nullptr;
        }
        // A temporary file after a cut is the interrupted run's own, empty or holding its
        // address, or one found after the cut before, when no run has exited 0 since: a run
        // that exits 0 has removed every leftover.
        const int cut_run = before != nullptr ? interrupted(*before) : -1;
        int temporary = 0;
        for (const auto &[name, bytes] : b.entries) {
            if (!is_temporary(name)) {
                if (name != "bssid_address")
                    faults.push_back(at + "a stranger in the key's folder: " + name);
                continue;
            }
            temporary++;
            const bool own = cut_run >= 0 && (bytes.empty() || bytes == address_of(cut_run, true));
            const bool kept = before != nullptr && !exited_0(*before) &&
                              before->entries.count(name) != 0 && before->entries.at(name) == bytes;
            if (!own && !kept)
                faults.push_back(at + name + " holding '" + bytes +
                                 "' is a leftover that a later write left alone");
        }
        if (temporary > 1)
            faults.push_back(at + "temporary files pile up: " + std::to_string(temporary));
        f.temporary += temporary > 0;
        f.most = std::max(f.most, temporary);
        for (const auto &[run, address] : b.started)
            asked[address_of(run, true)] = run;
        for (const auto &[run, status] : b.exited)
            if (status == 0 && run > acknowledged)
                acknowledged = run;
        if (!b.kind.empty())
            f.cuts[b.kind]++;
        f.runs += static_cast<int>(b.started.size());
        before = &b;
    }
    return faults;
}

// SPDX-License-Identifier: MIT
// The record of the power-cut stage (tests/machine/powercut/stage), read into boots, and the
// check of each boot's runs up to its cut; the device's test and the host's test of recorded
// fixtures share them.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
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

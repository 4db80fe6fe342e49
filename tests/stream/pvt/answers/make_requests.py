#!/usr/bin/env python3
"""Writes the stored requests of the PVT generation answer comparison.

Each case is <name>.request.json: {"path": ..., "record": ...}. The answers
(<name>.answer.bson, <name>.answer.json) are written by the test program
itself with QRN_PVT_ANSWERS_WRITE=1 and must only be rewritten on purpose:
they pin the generated numbers byte for byte.

    tests/stream/pvt/answers/make_requests.py
"""
import json
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
MM = "Length:millimetres"
CM = "Length:centimetres"
DEG = "Angle:degrees"
MMPS = "Velocity:millimetres per second"
CMPS = "Velocity:centimetres per second"
MMPS2 = "Acceleration:millimetres per second squared"
DEGPS = "Angular Velocity:degrees per second"
DEGPS2 = "Angular Acceleration:degrees per second squared"
SEC = "Time:seconds"
MS = "Time:milliseconds"


def m(value, unit):
    return {"value": value, "unit": unit}


def point(positions, unit, velocities=(), vunit=None, time=None, tunit=SEC, relative=None):
    return {
        "variantValueType": "PvtPartialPoint",
        "pvtPartialPointValue": {
            "positions": [m(p, unit) if p is not None else None for p in positions],
            "velocities": [m(v, vunit) if v is not None else None for v in velocities],
            "time": m(time, tunit) if time is not None else None,
            "relative": relative,
        },
    }


def call(buffer):
    return {"variantValueType": "PvtCallAction", "pvtCallActionValue": {"bufferNumber": buffer}}


def along_path(items, speed, accel, resample=None, vunit=MMPS, aunit=MMPS2):
    record = {"sequenceItems": items, "targetSpeed": m(speed, vunit), "targetAcceleration": m(accel, aunit)}
    if resample is not None:
        record["resampleNumber"] = resample
    return {"path": "device/pvt_generate_velocities_and_times", "record": record}


def velocities(items):
    return {"path": "device/pvt_generate_velocities", "record": {"sequenceItems": items}}


def positions(items):
    return {"path": "device/pvt_generate_positions", "record": {"sequenceItems": items}}


def cases():
    rnd = random.Random(33)
    c = {}
    c["path_line"] = along_path([point([0], MM), point([100], MM)], 10, 5)
    c["path_back_and_forth"] = along_path([point([0], MM), point([10], MM), point([0], MM)], 10, 5)
    c["path_one_axis_reverses"] = along_path(
        [point([0, 0], MM), point([10, 5], MM), point([0, 10], MM), point([5, 20], MM)], 8, 20)
    circle = [point([30 * math.cos(2 * math.pi * i / 40), 30 * math.sin(2 * math.pi * i / 40)], MM)
              for i in range(41)]
    c["path_circle"] = along_path(circle, 20, 50)
    c["path_circle_resampled"] = along_path(circle, 20, 50, resample=25)
    c["path_resample_one"] = along_path(circle[:6], 20, 50, resample=1)
    c["path_resample_two"] = along_path(circle[:6], 20, 50, resample=2)
    walk, x = [], [0.0, 0.0, 0.0]
    for _ in range(300):
        walk.append(point([x[0], x[1] / 10, x[2]], MM))
        x = [v + rnd.uniform(-1, 2) for v in x]
    c["path_walk_3_axes"] = along_path(walk, 15, 40)
    c["path_walk_resampled"] = along_path(walk[:80], 15, 40, resample=200)
    mixed = [point([i * 0.5, 3 * math.sin(i / 3)], CM) for i in range(30)]
    c["path_centimetres_cm_per_s"] = along_path(mixed, 2, 10, vunit=CMPS,
                                                aunit="Acceleration:centimetres per second squared")
    c["path_degrees"] = along_path([point([20 * math.sin(i / 2) + i], DEG) for i in range(12)], 90, 360,
                                   vunit=DEGPS, aunit=DEGPS2)
    rel = [point([1.5, -0.5], MM, relative=True) for _ in range(20)]
    rel[0] = point([0, 0], MM, relative=False)
    c["path_relative"] = along_path(rel, 5, 5)
    c["path_with_actions"] = along_path(
        [call(1), point([0, 0], MM), point([2, 1], MM), call(2), point([4, 0], MM), point([6, 3], MM),
         point([7, 7], MM), call(3)], 3, 9)
    c["path_repeated_points"] = along_path(
        [point([0], MM), point([1], MM), point([1], MM), point([3], MM), point([3], MM), point([6], MM)], 4, 4)
    c["path_one_distinct_point"] = along_path([point([2], MM), point([2], MM)], 4, 4)

    # Arc lengths whose norms take the other roads: an axis that stands
    # still (components exactly 0), axes far below and far above the sizes
    # summed unscaled, and many unevenly spread knots read at few points.
    far = random.Random(4)
    still = [point([i * 0.7 + far.uniform(0, 0.2), 2.0 if i < 30 else 2 + (i - 30) ** 1.5 / 10], MM)
             for i in range(60)]
    c["path_axis_stands_still"] = along_path(still, 6, 15)
    c["path_tiny_axes"] = along_path(
        [point([1e-160 * i * 0.5, 1e-160 * math.sin(i / 3)], MM) for i in range(40)], 5, 10, resample=30)
    c["path_huge_axes"] = along_path(
        [point([1e160 * math.cos(i / 6), 1e160 * math.sin(i / 4)], MM) for i in range(40)], 4e159, 1e160)
    knots, x = [], 0.0
    for i in range(700):
        knots.append(point([x, math.sin(x / 7) * 3], MM))
        x += 10 ** far.uniform(-3, 0.5)
    c["path_many_knots_resampled"] = along_path(knots, 25, 60, resample=100)

    timed = [point([50 * math.sin(i / 17) + rnd.uniform(-0.1, 0.1)], MM, time=0.05 + 0.001 * (i % 7))
             for i in range(400)]
    timed[0] = point([0], MM, time=0)
    c["velocities_one_axis"] = velocities(timed)
    two = []
    for i in range(60):
        v = [None, None]
        if i % 13 == 5:
            v = [0.5 * i, None]
        if i % 17 == 9:
            v = [None, -0.25 * i]
        two.append(point([0.1 * i * i, 5 * math.cos(i / 4)], MM, velocities=v, vunit=CMPS,
                         time=0 if i == 0 else 20 + i % 3, tunit=MS))
    c["velocities_some_given"] = velocities(two)
    c["velocities_with_actions"] = velocities(
        [call(4), point([0, 1], MM, time=0), point([3, 2], MM, time=1), call(5), point([5, 0], MM, time=1),
         point([6, 6], MM, time=0.5)])
    c["velocities_relative"] = velocities(
        [point([0], MM, time=0)] + [point([rnd.uniform(-1, 1)], MM, time=0.1, relative=True) for _ in range(30)])
    speeds = [point([None], MM, velocities=[0], vunit=MMPS, time=0)]
    for i in range(1, 50):
        speeds.append(point([None], MM, velocities=[10 * math.sin(i / 5)], vunit=MMPS, time=0.2))
    c["positions_one_axis"] = positions(speeds)
    return c


def main():
    for name, case in cases().items():
        with open(os.path.join(HERE, name + ".request.json"), "w") as f:
            json.dump(case, f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()

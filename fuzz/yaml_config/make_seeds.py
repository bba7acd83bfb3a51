#!/usr/bin/python3
"""Writes the YAML configuration target's seeds: the example configurations the project
ships (config/*.yaml), the local one with each scalar form the decoder tells apart, and a
few files shaped to strain a YAML parser (aliases, merge keys, deep nesting)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from seed_files import ROOT, write  # noqa: E402

TARGET = os.path.basename(HERE)




def main():
    for name in ("local", "remote"):
        with open(os.path.join(ROOT, "config", name + ".yaml")) as f:
            write(TARGET, name, f.read())
    write(TARGET, "scalars", "enable_url_short_token: yes\nenable_report_bandwidth: Off\n"
          "zlmp_service:\n  listening_port: 0x1F\n  listening_ip: ' 10.0.0.1, ,::1'\n"
          "redis:\n  port: 010\n  password: ~\n  sentinels: 'a:1,b:2'\n  master_name: !!str 12\n"
          "log:\n  max_files: -9223372036854775809\n  level: [debug]\n")
    write(TARGET, "aliases", "redis: &r\n  ip: 127.0.0.1\n  port: 6379\nrabbitmq:\n  <<: *r\n  username: *r\n")
    write(TARGET, "laughs", "a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"
          "c: &c [*b, *b, *b, *b, *b, *b, *b, *b]\nredis: [*c, *c, *c, *c, *c, *c, *c, *c]\n")
    write(TARGET, "deep", "redis: " + "[" * 200 + "]" * 200 + "\n")
    write(TARGET, "documents", "---\nidc_id: one\n...\n---\nidc_id: two\n")


if __name__ == "__main__":
    main()

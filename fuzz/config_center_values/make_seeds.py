#!/usr/bin/python3
"""Writes the configuration center values target's seeds from the namespaces that
tools/korva-config-center serves for the demo (config/remote-namespaces.yaml): all of
them in the central region and in another, and each namespace on its own; then a few
values the handlers must refuse or take as they are."""
import os
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from seed_files import ROOT, write  # noqa: E402

TARGET = os.path.basename(HERE)


def text(region, namespaces):
    out = [region]
    for name, props in namespaces.items():
        out.append("[%s]" % name)
        for k, v in (props or {}).items():
            out.append("%s=%s" % (k, "" if v is None else v))
    return ("\n".join(out) + "\n").encode()




def main():
    with open(os.path.join(ROOT, "config", "remote-namespaces.yaml")) as f:
        namespaces = yaml.safe_load(f)
    write(TARGET, "demo_center", text("CENTER", namespaces))
    write(TARGET, "demo_region", text("idc-2", namespaces))
    for name, props in namespaces.items():
        write(TARGET, "ns_" + name, text("center", {name: props}))
    write(TARGET, "redis_sentinels", text("CENTER", {"paas.redis": {
        "paas.redis.sentinels": "127.0.0.1:26379, [::1]:26380,,10.0.0.3:26381",
        "paas.redis.master_name": "korva", "paas.redis.port": "+6379"}}))
    write(TARGET, "bad_ports", text("CENTER", {"zlmp_service": {"listening_port": "-9223372036854775808"},
                                       "api_service": {"listening_port": "18090x"},
                                       "paas.rabbitmq": {"paas.rabbitmq.port": "99999999999999999999"}}))
    write(TARGET, "key_rotation", text("CENTER", {"paas.jwt.stream": {"paas.jwt.stream.secret.current": "a"},
                                          "global.jwt.interface": {"global.jwt.interface.secret.old": ""}}) +
          b"[paas.jwt.stream]\npaas.jwt.stream.secret.current=b\n")


if __name__ == "__main__":
    main()

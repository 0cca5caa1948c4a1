#!/usr/bin/python3
"""A client written with suds (python3-suds) as installed: loads the OrvexPlexaWS WSDL at the
address given, RPC/encoded or document/literal, and calls its five operations through the
proxy suds builds from it. Prints one "name=value" line per value received, for the test to
check.

Usage: suds_client.py WSDL-URL
"""
import sys

from suds.client import Client


def show(prefix, value):
    if value is None:
        print(f"{prefix}=<nil>")
    elif hasattr(value, "__keylist__"):
        for name in value.__keylist__:
            show(f"{prefix}.{name}", getattr(value, name))
    else:
        print(f"{prefix}={value}")


def record(client, name, **fields):
    value = client.factory.create("{urn:PlexaServicesIntf}" + name)
    for key, item in fields.items():
        setattr(value, key, item)
    return value


def main():
    client = Client(sys.argv[1], cache=None)
    service = client.service
    show("SetFSAvailableStructures", service.SetFSAvailableStructures(record(
        client, "TFeatureServer", FeatureTypeName="VHlwZQ==", FeatureTypeGUID="e1RZUEV9",
        InstanceGUID="e0lOU1R9", WSDL="", URL="aHR0cDovL2ZzLyA=", Port="", Service="",
        StructureNames="PExJU1QvPg==", Compression="c_Base64", IDRequest="suds-reg")))
    show("SetClientRequest", service.SetClientRequest(record(
        client, "TClientRequest", ClientAction="ca2pCommit", StructureName="U1RSVUNU",
        XMLDataPacket='<tag a="1">\u00fc & \u00fc</tag>', Compression="c_Base64_LZ",
        IDRequest="suds-1", PXInfo="", FSGUID="RlNHVUlE")))
    show("GetCertificate", service.GetCertificate("root-in", "cert-in"))
    show("GetStructuresList", service.GetStructuresList())
    show("RemoveFS", service.RemoveFS("{GUID}"))


if __name__ == "__main__":
    main()

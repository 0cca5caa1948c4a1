#!/usr/bin/perl
# A client written with Perl's SOAP::Lite: loads the OrvexPlexaWS WSDL from the address given
# and calls its five operations through the stubs the WSDL produces. Prints one "name=value" line per value received, for the test to check.
use strict;
use warnings;
# XMLDataPacket is a contract name; SOAP::Lite's warning about names starting with XML is noise.
BEGIN { $SIG{__WARN__} = sub { warn @_ unless $_[0] =~ /reserved prefix 'XML'/ } }
use utf8;
use SOAP::Lite;

# What SOAP::Lite as installed needs to call the broker. Reading: our records' simple
# values carry xsi:type in urn:PlexaServicesIntf (TCompression, TClientAction), which it
# refuses as unknown types; read them as plain strings.
package PeerDeserializer;
our @ISA = ('SOAP::Deserializer');
sub typecast {
    my ($self, $value, $name, $attrs, $children, $type) = @_;
    return (defined $type && $type =~ /^\{urn:PlexaServicesIntf\}/ && !ref $children) ? $value : undef;
}

# Writing: the WSDL stubs ask the serializer for as_<Type> of each record parameter and send
# a nil record when it has none. One method per record, its fields in the contract's order.
package PeerSerializer;
our @ISA = ('SOAP::Serializer');
my %order = (
    TFeatureServer => [qw(FeatureTypeName FeatureTypeGUID InstanceGUID WSDL URL Port Service
                          StructureNames Compression IDRequest)],
    TClientRequest => [qw(ClientAction StructureName XMLDataPacket Compression IDRequest PXInfo FSGUID)],
);
my %enum = (ClientAction => 'ns1:TClientAction', Compression => 'ns1:TCompression');
sub record {
    my ($type, $value, $name) = @_;
    my @fields = map {
        SOAP::Data->name($_ => $value->{$_})->type($enum{$_} // 'string')
    } grep { exists $value->{$_} } @{$order{$type}};
    return [$name, {}, \SOAP::Data->value(@fields)];
}
sub as_TFeatureServer { my ($self, $value, $name) = @_; return record('TFeatureServer', $value, $name) }
sub as_TClientRequest { my ($self, $value, $name) = @_; return record('TClientRequest', $value, $name) }

package main;

binmode(STDOUT, ":encoding(UTF-8)");
my $wsdl = shift or die "usage: peer_client.pl WSDL-URL\n";
my $svc = SOAP::Lite->service($wsdl);
$svc->serializer(PeerSerializer->new);
$svc->deserializer(PeerDeserializer->new);
$svc->want_som(1);

sub check { my $som = shift; die "fault: " . $som->faultstring . "\n" if $som->fault; return $som; }
sub show { my ($prefix, $h) = @_; print "$prefix.$_=" . ($h->{$_} // '') . "\n" for sort keys %$h; }

my $som = check($svc->SetClientRequest({
    ClientAction  => 'ca2pCommit',
    StructureName => 'U1RSVUNU',
    XMLDataPacket => '<tag a="1">&amp; ü</tag>',
    Compression   => 'c_Base64_LZ',
    IDRequest     => 'perl-1',
    FSGUID        => 'RlNHVUlE',
}));
show('SetClientRequest', $som->result);

$som = check($svc->GetCertificate('root-in', 'cert-in'));
print "GetCertificate.return=" . $som->result . "\n";
my @out = $som->paramsout;
print "GetCertificate.RootCert=$out[0]\n";
print "GetCertificate.CertFile=$out[1]\n";

$som = check($svc->GetStructuresList());
show('GetStructuresList', $som->result);

$som = check($svc->SetFSAvailableStructures({
    FeatureTypeName => 'VHlwZQ==',
    FeatureTypeGUID => 'e1RZUEV9',
    InstanceGUID    => 'e0lOU1R9',
    URL             => 'aHR0cDovL2ZzLyA=',
    StructureNames  => 'PExJU1QvPg==',
    Compression     => 'c_Base64',
    IDRequest       => 'perl-reg',
}));
show('SetFSAvailableStructures', $som->result);

$som = check($svc->RemoveFS('{INST}'));
print "RemoveFS.nil=" . (defined $som->result ? 'no' : 'yes') . "\n";

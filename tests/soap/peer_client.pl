#!/usr/bin/perl
# A client written with Perl's SOAP::Lite: loads the OrvexPlexaWS WSDL from the address given
# and calls SetClientRequest, GetCertificate and GetStructuresList through the stubs the WSDL
# produces. Prints one "name=value" line per value received, for the test to check.
use strict;
use warnings;
# XMLDataPacket is a contract name; SOAP::Lite's warning about names starting with XML is noise.
BEGIN { $SIG{__WARN__} = sub { warn @_ unless $_[0] =~ /reserved prefix 'XML'/ } }
use utf8;
use SOAP::Lite;

# Our records travel with xsi:type in urn:PlexaServicesIntf; read simple values of those
# types as plain strings instead of refusing them.
package PeerDeserializer;
our @ISA = ('SOAP::Deserializer');
sub typecast {
    my ($self, $value, $name, $attrs, $children, $type) = @_;
    return (defined $type && $type =~ /^\{urn:PlexaServicesIntf\}/ && !ref $children) ? $value : undef;
}

# The stubs ask the serializer for as_<Type> of each record parameter.
package PeerSerializer;
our @ISA = ('SOAP::Serializer');
my %order = (
    TClientRequest => [qw(ClientAction StructureName XMLDataPacket Compression IDRequest PXInfo FSGUID)],
);
my %enum = (ClientAction => 'ns1:TClientAction', Compression => 'ns1:TCompression');
sub as_TClientRequest {
    my ($self, $value, $name, $type, $attr) = @_;
    my @fields = map {
        SOAP::Data->name($_ => $value->{$_})->type($enum{$_} // 'string')
    } grep { exists $value->{$_} } @{$order{TClientRequest}};
    return [$name, {}, \SOAP::Data->value(@fields)];
}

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

#!/usr/bin/perl
# A client written with Perl's SOAP::Lite that writes its requests in ISO-8859-1, or the
# encoding given (declared in the XML declaration and the content type), optionally
# deflate-compressed as SOAP::Lite does for large requests. Calls SetClientRequest at the
# endpoint given with non-ASCII text and prints one "name=value" line per value of the
# answer, in UTF-8.
# Usage: peer_latin1_client.pl ENDPOINT [compress|plain] [ENCODING]
use strict;
use warnings;
# XMLDataPacket is a contract name; SOAP::Lite's warning about names starting with XML is noise.
BEGIN { $SIG{__WARN__} = sub { warn @_ unless $_[0] =~ /reserved prefix 'XML'/ } }
use utf8;
use SOAP::Lite;

package PeerDeserializer;
our @ISA = ('SOAP::Deserializer');
sub typecast {
    my ($self, $value, $name, $attrs, $children, $type) = @_;
    return (defined $type && $type =~ /^\{urn:PlexaServicesIntf\}/ && !ref $children) ? $value : undef;
}

package main;

binmode(STDOUT, ":encoding(UTF-8)");
my ($endpoint, $compress, $encoding) = @ARGV;
die "usage: peer_latin1_client.pl ENDPOINT [compress|plain] [ENCODING]\n" unless $endpoint;
my @options = ($compress // '') eq 'compress' ? (options => {compress_threshold => 1}) : ();
my $client = SOAP::Lite->proxy($endpoint, @options)
    ->ns('urn:PlexaServicesIntf-OrvexPlexaWS', 'NS1')
    ->encoding($encoding // 'ISO-8859-1');
$client->deserializer(PeerDeserializer->new);

my $request = SOAP::Data->name('Value')->type('ns2:TClientRequest')
    ->attr({'xmlns:ns2' => 'urn:PlexaServicesIntf'})
    ->value(\SOAP::Data->value(
        SOAP::Data->name(ClientAction => 'caRead')->type('ns2:TClientAction'),
        SOAP::Data->name(StructureName => 'Größe')->type('string'),
        SOAP::Data->name(XMLDataPacket => '<café prix="5 £">naïve</café>')->type('string'),
        SOAP::Data->name(Compression => 'c_Base64')->type('ns2:TCompression'),
        SOAP::Data->name(IDRequest => 'latin-1')->type('string')));
my $som = $client->call('SetClientRequest' => $request);
die "fault: " . $som->faultcode . " " . $som->faultstring . "\n" if $som->fault;
my $r = $som->result;
print "$_=" . ($r->{$_} // '') . "\n" for sort keys %$r;

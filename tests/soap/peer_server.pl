#!/usr/bin/perl
# A feature server written with Perl's SOAP::Lite: serves IStructuresInfo.Structures on
# 127.0.0.1 at a free port and prints "listening on <port>" first. Its answer shows what
# arrived: XMLDataPacket prefixed with "perl:", IDRequest and Compression echoed, PXInfo made
# of ClientAction, StructureName and FSGUID joined by "|". A StructureName of FAIL gets a
# fault.
use strict;
use warnings;
# XMLDataPacket is a contract name; SOAP::Lite's warning about names starting with XML is noise.
BEGIN { $SIG{__WARN__} = sub { warn @_ unless $_[0] =~ /reserved prefix 'XML'/ } }
use SOAP::Transport::HTTP;

package PeerDeserializer;
our @ISA = ('SOAP::Deserializer');
sub typecast {
    my ($self, $value, $name, $attrs, $children, $type) = @_;
    return (defined $type && $type =~ /^\{urn:PlexaServicesIntf\}/ && !ref $children) ? $value : undef;
}

package StructuresInfo;
sub Structures {
    my ($class, $req) = @_;
    my $s = sub { my $v = $req->{$_[0]}; defined $v ? $v : '' };
    die "Perl feature server refuses " . $s->('StructureName') . "\n" if $s->('StructureName') eq 'FAIL';
    return SOAP::Data->name('return')->type('ns2:TServerAnswer')->attr({'xmlns:ns2' => 'urn:PlexaServicesIntf'})
        ->value(\SOAP::Data->value(
            SOAP::Data->name(XMLDataPacket => 'perl:' . $s->('XMLDataPacket'))->type('string'),
            SOAP::Data->name(Compression => $s->('Compression'))->type('ns2:TCompression'),
            SOAP::Data->name(IDRequest => $s->('IDRequest'))->type('string'),
            SOAP::Data->name(PXInfo => join('|', map { $s->($_) } qw(ClientAction StructureName FSGUID)))
                ->type('string')));
}

package main;
$| = 1;
my $daemon = SOAP::Transport::HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => 0, Reuse => 0)
    or die "cannot listen: $!\n";
$daemon->deserializer(PeerDeserializer->new);
$daemon->dispatch_with({'urn:SendStructuresInfoIntf-IStructuresInfo' => 'StructuresInfo'});
$daemon->dispatch_to('StructuresInfo');
print "listening on " . $daemon->sockport . "\n";
$daemon->handle;

#!/usr/bin/env perl
# The link graph of the libraries under src/, read from their CMakeLists.txt, held against the layer list.
# Usage: links.pl <src dir> <layers, lowest first> <restricted: layer=allowed layers;...>
#        [<never: layer=layers it may not reach through any chain of links;...>]
# A target belongs to the layer of the folder whose CMakeLists.txt defines it (src/git_http defines
# voskarn_git_http, a layer of its own). A link from one layer to another follows the same rule as an
# include: to a layer at or below its own, and for a restricted layer only to the layers it names. A cycle of
# libraries fails as well, whatever layers it crosses, and so does a layer that reaches, through any chain
# of links, a layer it must know nothing of. Prints one line a fault; exits 1 on any.
use strict;
use warnings;
use File::Find;

my ($src, $layer_list, $restricted, $never_list) = @ARGV;
my @layers = split ' ', $layer_list;
my %rank;
@rank{@layers} = (1 .. @layers);
my %allowed;
for my $pair (split /;/, $restricted) {
    next if $pair eq '';
    my ($name, $list) = split /=/, $pair, 2;
    $allowed{$name} = { map { $_ => 1 } split ' ', ($list // '') };
}

my @lists;
find({ wanted => sub { push @lists, $File::Find::name if $_ eq 'CMakeLists.txt' }, no_chdir => 0 }, $src);
@lists = sort @lists;

my (%layer_of, %file_of, %links);
for my $file (@lists) {
    (my $dir = $file) =~ s{^\Q$src\E/?}{};
    $dir =~ s{/?CMakeLists\.txt$}{};
    next if $dir eq '';    # src/CMakeLists.txt only adds the folders
    open my $fh, '<', $file or die "$file: $!";
    my $text = do { local $/; <$fh> };
    $text =~ s/#[^\n]*//g;
    my $define = sub {
        my ($target) = @_;
        $layer_of{$target} = $dir;
        $file_of{$target} = "src/$dir/CMakeLists.txt";
        $links{$target} //= [];
    };
    while ($text =~ /\bvoskarn_library\s*\(\s*NAME\s+(\S+)((?:\s+DEPS)?[^)]*)\)/g) {
        my ($name, $rest) = ($1, $2);
        $rest =~ s/^\s*DEPS//;
        $define->("voskarn_$name");
        push @{ $links{"voskarn_$name"} }, split ' ', $rest;
    }
    while ($text =~ /\badd_(?:library|executable)\s*\(\s*([\w.-]+)/g) { $define->($1) }
    while ($text =~ /\btarget_link_libraries\s*\(\s*([\w.-]+)([^)]*)\)/g) {
        my ($target, $rest) = ($1, $2);
        $define->($target) unless exists $layer_of{$target};
        push @{ $links{$target} }, grep { !/^(PUBLIC|PRIVATE|INTERFACE)$/ } split ' ', $rest;
    }
}

my $bad = 0;
my %edges;
for my $from (sort keys %links) {
    my $from_layer = $layer_of{$from};
    for my $to (@{ $links{$from} }) {
        next unless exists $layer_of{$to};    # a package's target, not one of ours
        $edges{$from}{$to} = 1;
        my $to_layer = $layer_of{$to};
        next if $to_layer eq $from_layer;
        if (!exists $rank{$from_layer} || !exists $rank{$to_layer}) {
            my $missing = exists $rank{$from_layer} ? $to_layer : $from_layer;
            print "$file_of{$from}: $from links $to, but src/$missing is not in the layer list\n";
            $bad = 1;
        } elsif (exists $allowed{$from_layer}) {
            next if $allowed{$from_layer}{$to_layer};
            print "$file_of{$from}: $from links $to of layer $to_layer, but $from_layer may link only: ",
                join(' ', sort keys %{ $allowed{$from_layer} }), "\n";
            $bad = 1;
        } elsif ($rank{$to_layer} > $rank{$from_layer}) {
            print "$file_of{$from}: $from links $to of layer $to_layer, above $from_layer\n";
            $bad = 1;
        }
    }
}

# Depth first; a link back to a library still on the path closes a cycle.
my (%state, @path, %reported);
sub visit {
    my ($node) = @_;
    $state{$node} = 1;
    push @path, $node;
    for my $next (sort keys %{ $edges{$node} // {} }) {
        if (($state{$next} // 0) == 1) {
            my ($at) = grep { $path[$_] eq $next } 0 .. $#path;
            my @cycle = (@path[$at .. $#path], $next);
            my $key = join ' ', sort @cycle[0 .. $#cycle - 1];
            next if $reported{$key}++;
            print "src/: a cycle of libraries: ", join(' -> ', @cycle), "\n";
            $bad = 1;
        } elsif (!$state{$next}) {
            visit($next);
        }
    }
    pop @path;
    $state{$node} = 2;
}
visit($_) for grep { !$state{$_} } sort keys %edges;

# A layer that must know nothing of a layer below it (the operations of the HTTP frame) reaches it through
# no chain of links either: a library it links may not bring that layer along.
for my $pair (split /;/, $never_list // '') {
    next if $pair eq '';
    my ($layer, $list) = split /=/, $pair, 2;
    my %banned = map { $_ => 1 } split ' ', ($list // '');
    for my $from (sort grep { $layer_of{$_} eq $layer } keys %edges) {
        my (%seen, @queue);
        @queue = map { [$_, [$from, $_]] } sort keys %{ $edges{$from} };
        while (my $item = shift @queue) {
            my ($node, $chain) = @$item;
            next if $seen{$node}++;
            if ($banned{ $layer_of{$node} }) {
                print "$file_of{$from}: $from reaches $node through ", join(' -> ', @$chain),
                    ", but $layer must know nothing of $layer_of{$node}\n";
                $bad = 1;
                next;
            }
            push @queue, map { [$_, [@$chain, $_]] } sort keys %{ $edges{$node} // {} };
        }
    }
}

exit $bad;

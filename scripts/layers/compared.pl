#!/usr/bin/env perl
# No face tells refusals apart by their code or text. Usage: compared.pl <src dir> <folders...>
#
# What types settle is not looked for here: a store rule a face words is an `ops::Constraint`, a refusal an
# `ops::Reason`, and comparing those with a text does not compile. What is left is text, which this guards as
# far as a reading of the text goes (a text handed through a call under another name is not followed).
#
# A refusal's text is what `.code()`, `.message()`, `.detail()`, `.text()`, `.what()` or `.constraint_name()`
# gives (of an operation's error, a store error, any error value), a reason's code (`ops::reason_code(...)`),
# the `message`, `code` or `detail` member of a refusal (what an `std::expected`'s `.error()` holds, named or
# not, or a value of a refusal's type: `http::Rejection`, `...Error`, `...Failure`, `...Fault`), the string an
# `.error()` holds, a text declared under a failure's name (a parameter `std::string_view failure`) and a
# parameter named `code`. It is read through any wrapping that keeps it a text (`std::string(...)`,
# `std::string_view{...}`, a cast, `.c_str()`, `fmt::format(...)` or `std::to_string(...)` holding it), and
# through a name it is given (`auto code = e.code();`, `message = op->message();`). A file fails when such a
# text is
#   - compared (`==`, `!=`, `<`, `<=>`, ...), or an `.error()` compared with a string literal or constant,
#   - asked about its content (`.starts_with`, `.ends_with`, `.find`, `.contains`, `.compare`, `.substr`,
#     `.empty`, an index),
#   - handed to a function that compares or looks up (`strcmp`, `std::ranges::equal`, a table's `.find`,
#     `.count`, `.at`, `[...]`).
# Passing a text on (into an answer, a log line) is no comparison. Prints one line a fault,
# `src/<file>:<line>: compares a refusal's code or text; switch on its ops::Reason`; exits 1 on any.
use strict;
use warnings;
use FindBin;
use lib $FindBin::Bin;
use CxxText qw(slurp scan line_of sources_under shown_path);

my ($src, @folders) = @ARGV;

my $T = 'RTXT';    # what a refusal's text is rewritten to
my $ARGS = qr/\((?:[^()]|\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\))*\)/;
# A postfix chain that ends in a refusal's text: `e`, `judged.error()`, `op->db()->`, `(*p)`.
my $CHAIN = qr/(?:[A-Za-z_][\w:]*|$ARGS)(?:\s*(?:\.|->)\s*[A-Za-z_]\w*|\s*$ARGS|\s*\[[^\[\]]*\])*?/;
my $ACC = qr/\s*(?:\.|->)\s*(?:code|message|detail|text|what|constraint_name)\s*\(\s*\)/;
# A reason's code asked of the function that owns it.
my $OWNED = qr/(?<![\w.>])(?:::\s*)?(?:ops\s*::\s*)?reason_code\s*$ARGS/;
my $MEMBER = qr/\s*(?:\.|->)\s*(?:code|message|detail)\b(?!\s*\()/;
my $ERR = qr/(?:\.|->)\s*error\s*\(\s*\)/;
my $CMP = qr/==|!=|<=>|<=|>=|<(?![<=])|(?<![-])>(?![>=])/;
my $ASKS = qr/starts_with|ends_with|find\w*|rfind|compare|contains|substr|empty|size|length|front|back|at|c?r?begin|c?r?end/;
my $LOOKS = qr/strn?cmp|strn?casecmp|memcmp|strstr|equals?|iequals|i?starts_with|i?ends_with|i?contains|find(?:_if)?|search
              |regex_match|regex_search|count|mismatch|lexicographical_compare|compare|at|lower_bound|upper_bound|equal_range/x;

# Keeps the line breaks a rewrite swallows, so a fault's line stays where it was.
sub keep_lines { my ($text) = @_; return $T . ("\n" x ($text =~ tr/\n//)) }

# Where the postfix chain that ends at `$end` begins: back over names, `.`, `->`, `::`, and balanced brackets.
sub chain_start {
    my ($code, $end) = @_;
    my $at = $end;
    while ($at > 0) {
        my $c = substr($code, $at - 1, 1);
        if ($c =~ /[\w:.\s]/) { $at--; next }
        if ($c eq '>' && $at > 1 && substr($code, $at - 2, 1) eq '-') { $at -= 2; next }
        if ($c eq ')' || $c eq ']') {
            my ($open, $depth, $i) = ($c eq ')' ? '(' : '[', 0, $at - 1);
            for (; $i >= 0; $i--) {
                my $d = substr($code, $i, 1);
                $depth++ if $d eq $c;
                $depth-- if $d eq $open;
                last if $depth == 0;
            }
            last if $i < 0;
            $at = $i;
            next;
        }
        last;
    }
    # A chain begins at a name or a bracket, not at the blanks or the keyword before it.
    my $chain = substr($code, $at, $end - $at);
    $chain =~ /^(\s*(?:(?:return|co_return|if|while|else|case|not|and|or)\b\s*)*)/;
    return $at + length $1;
}

# Every refusal's text rewritten to the token, each with the line breaks it held: the accessors' answers, and
# the text members of an `.error()` or of a refusal named in `@refusals`.
sub texts_to_token {
    my ($code, @refusals) = @_;
    my @spans;
    while ($code =~ /$ACC/g) { push @spans, [chain_start($code, $-[0]), $+[0]] }
    while ($code =~ /$OWNED/g) { push @spans, [$-[0], $+[0]] }
    while ($code =~ /$ERR$MEMBER/g) { push @spans, [chain_start($code, $-[0]), $+[0]] }
    for my $name (@refusals) {
        while ($code =~ /(?<![\w.>:])\b\Q$name\E\b$MEMBER/g) { push @spans, [$-[0], $+[0]] }
    }
    # Spans that overlap keep the first, outermost one.
    my $upto = -1;
    @spans = grep { my $keep = $_->[0] >= $upto; $upto = $_->[1] if $keep; $keep } sort { $a->[0] <=> $b->[0] or $b->[1] <=> $a->[1] } @spans;
    for my $span (reverse @spans) {
        my ($from, $to) = @$span;
        substr($code, $from, $to - $from) = keep_lines(substr($code, $from, $to - $from));
    }
    return $code;
}

my $bad = 0;
for my $file (sources_under($src, @folders)) {
    my $shown = shown_path($src, $file);
    my ($code) = scan(slurp($file));
    $code =~ s/^[ \t]*#[^\n]*//mg;
    # The values that are refusals: an `.error()` given a name, and a name declared of a refusal's type.
    my %refusal;
    $refusal{$1} = 1 while $code =~ /\bauto\s*[&*]{0,2}\s*([A-Za-z_]\w*)\s*=\s*$CHAIN$ERR\s*;/g;
    $refusal{$1} = 1 while $code =~ /\b(?:Rejection|ErrorBody|\w*(?:Error|Failure|Fault))\s*(?:const\s*)?[&*]{0,2}\s*\b([A-Za-z_]\w*)\s*(?=[,)=;{])/g;
    # The text itself, then what only wraps it.
    $code = texts_to_token($code, sort keys %refusal);
    for (my $more = 1; $more;) {
        $more = 0;
        $more = 1 if $code =~ s/((?:std::)?(?:string_view|string|basic_string\w*)\s*[({]\s*$T\s*[)}])/keep_lines($1)/ge;
        $more = 1 if $code =~ s/((?:static_cast|std::move|std::as_const)\s*(?:<[^<>;{}]*>)?\s*\(\s*$T\s*\))/keep_lines($1)/ge;
        $more = 1 if $code =~ s/((?<![\w>\])])\(\s*$T\s*\))/keep_lines($1)/ge;
        $more = 1 if $code =~ s/($T\s*(?:\.|->)\s*(?:c_str|data|str)\s*\(\s*\))/keep_lines($1)/ge;
        # Formatted, alone or among other text, it is still the text.
        $more = 1
            if $code =~ s/((?<![\w.>])(?:fmt|std)\s*::\s*(?:format|to_string)\s*\((?:[^()]|$ARGS)*?\b$T\b(?:[^()]|$ARGS)*\))/keep_lines($1)/ge;
    }
    # A name given to the text stands for it from there on.
    my %named;
    my $type = qr/(?:const\s+)?(?:auto|(?:std::)?string(?:_view)?)\s*[&*]{0,2}/;
    while ($code =~ /(?:^|[;{}(,]|\b(?:if|else)\b)\s*(?:$type\s*)?\b([A-Za-z_]\w*)\s*=(?!=)\s*$T\s*[;,)}]/g) {
        $named{$1} //= $-[1];
    }
    while ($code =~ /$type\s*\b([A-Za-z_]\w*)\s*[({]\s*$T\s*[)}]/g) { $named{$1} //= $-[1] }
    # A text named for a failure where it is declared, a parameter too (`std::string_view failure`), and a
    # parameter named for a code (`[](std::string_view code) { ... }`): what a call hands it is not seen here.
    while ($code =~ /\b(?:std::)?string(?:_view)?\s*(?:const\s*)?&?\s*\b(failure|fault|error|refusal|why)\b\s*(?=[,)=;{])/g) {
        $named{$1} //= $-[1];
    }
    while ($code =~ /[(,]\s*(?:const\s+)?(?:auto|(?:std::)?string(?:_view)?)\s*(?:const\s*)?[&*]{0,2}\s*\b(code)\b\s*(?=[,)])/g) {
        $named{$1} //= $-[1];
    }
    for my $name (sort keys %named) {
        my $head = substr($code, 0, $named{$name});
        my $rest = substr($code, $named{$name});
        $rest =~ s/(?<![\w.>:])\b\Q$name\E\b(?!\s*\()/$T/g;
        $code = $head . $rest;
    }
    my @at;
    push @at, $-[0] while $code =~ /$T\s*(?:$CMP)|(?:==|!=|<=>|<=|>=|\s<|\s>)\s*$T/g;
    push @at, $-[0] while $code =~ /$T\s*(?:\.|->)\s*(?:$ASKS)\s*\(|$T\s*\[/g;
    push @at, $-[0] while $code =~ /\b(?:$LOOKS)\s*\((?:[^()]|$ARGS)*?\b$T\b/g;
    push @at, $-[0] while $code =~ /\[\s*$T\s*\]/g;
    # An error that is a text, told apart by a literal or a named constant.
    my $err = qr/(?:\.|->)\s*error\s*\(\s*\)/;
    push @at, $-[0] while $code =~ /$err\s*(?:==|!=)\s*(?:"\d+"|k[A-Z]\w*\b(?!\s*::))|(?:"\d+"|\bk[A-Z]\w*)\s*(?:==|!=)\s*$CHAIN$err/g;
    push @at, $-[0] while $code =~ /$err\s*(?:\.|->)\s*(?:starts_with|ends_with|find|rfind|contains|compare|substr)\s*\(/g;
    my %seen;
    for my $line (sort { $a <=> $b } grep { !$seen{$_}++ } map { line_of($code, $_) } @at) {
        printf "%s:%d: compares a refusal's code or text; switch on its ops::Reason\n", $shown, $line;
        $bad = 1;
    }
}
exit $bad;

# Drops the paragraph macros scdoc writes where no paragraph begins (right after a heading,
# before a heading, twice in a row, at the end) and moves the one it writes before the end of
# an indented block to after it. mandoc -Tlint warns about each; the page renders the same.
/^\.P$/ {
    if (prev !~ /^\.(TH|SH|SS|P)( |$)/) pending = 1
    next
}
/^\.(SH|SS)( |$)/ { pending = 0 }
/^\.RE( |$)/ { print; prev = $0; next }
{
    if (pending) print ".P"
    pending = 0
    print
    prev = $0
}

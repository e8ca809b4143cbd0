// Quillomere Desktop: start-up only.
int main()
{
    return 0;
}
